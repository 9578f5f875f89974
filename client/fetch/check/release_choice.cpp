#include "check/release_choice.h"

#include <algorithm>
#include <vector>

#include "check/rollout_bucket.h"
#include "primitives/printable.h"
#include "verify/version.h"

namespace client {
namespace {

// Why a release newer than the installed one is not offered, or empty when it may be.
std::string passedOver(const release& r, const installFacts& install, const std::string& urlFault) {
  if (r.Pulled) return r.Version + " pulled";
  if (!install.System.empty() && !r.MinimumOs.empty() &&
      !systemAtLeast(install.System, r.MinimumOs))
    return r.Version + " needs macOS " + r.MinimumOs;
  if (r.Version == install.FailedVersion) return r.Version + " failed here";
  if (r.Rollout == 0) return r.Version + " rollout halted";
  if (!r.Critical && !insideRollout(rolloutBucket(install.InstallId, r.Version), r.Rollout))
    return r.Version + " outside this install's rollout";
  if (!urlFault.empty()) return r.Version + " has an unusable " + urlFault;
  return "";
}

}  // namespace

choice chooseRelease(const feed& f, const installFacts& install,
                     std::span<const std::string> urlFaults) {
  static const std::string kNoFault;
  const auto faultOf = [&](const release* r) -> const std::string& {
    const auto at = static_cast<std::size_t>(r - f.Releases.data());
    return at < urlFaults.size() ? urlFaults[at] : kNoFault;
  };
  std::vector<const release*> newer;
  for (const release& r : f.Releases)
    if (r.Channel == install.Channel && bootstrap::newer(r.Version, install.Installed))
      newer.push_back(&r);
  // Newest first; releases of one version keep their order in the feed (they sit in one
  // vector, so their addresses follow that order).
  std::sort(newer.begin(), newer.end(), [](const release* a, const release* b) {
    if (bootstrap::newer(a->Version, b->Version)) return true;
    if (bootstrap::newer(b->Version, a->Version)) return false;
    return a < b;
  });

  choice answer;
  for (const release* r : newer) {
    std::string why = passedOver(*r, install, faultOf(r));
    if (why.empty()) {
      answer.Offer = *r;
      answer.Reason.clear();
      return answer;
    }
    if (answer.Reason.empty()) answer.Reason = std::move(why);
  }
  if (answer.Reason.empty())
    answer.Reason = "no release newer than " + install.Installed + " on channel " +
                    bootstrap::printable(install.Channel);
  return answer;
}

}  // namespace client
