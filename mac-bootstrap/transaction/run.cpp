#include "transaction/run.h"

#include "primitives/cleanup.h"
#include "transaction/handoff.h"
#include "transaction/staging.h"

namespace bootstrap {

Status run(const validatedJob& job) {
  auto update = verifyUpdate(job);
  if (!update) return std::unexpected(update.error());

  Status outcome;
  swapProgress swap;
  cleanupStack cleanup;  // last registered first, on every way out
  cleanup.push([&] { recoverPreparationFailure(job, *update, swap, outcome); });
  outcome = stageBundle(job, *update, cleanup);
  if (outcome) outcome = handOff(job, *update, swap);
  // The outcome is fixed before any clean-up action runs; none of them changes it.
  cleanup.runAll();
  return outcome;
}

}  // namespace bootstrap
