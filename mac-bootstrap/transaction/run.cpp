#include "transaction/run.h"

#include "transaction/run_state.h"

namespace bootstrap {

Status run(const validatedJob& job) {
  runState state(job);
  Status outcome = stage(state);
  if (outcome) outcome = handOff(state);
  // The outcome is fixed before any clean-up action runs; none of them changes it.
  state.outcome = outcome;
  state.cleanup.runAll();
  return outcome;
}

}  // namespace bootstrap
