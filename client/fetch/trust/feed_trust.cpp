#include "trust/feed_trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "feed/utc_time.h"
#include "primitives/atomic_write.h"
#include "primitives/folder_lock.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/printable.h"
#include "primitives/scoped_fd.h"
#include "transport/retry_policy.h"
#include "trust/check_files.h"
#include "verify/image_digest.h"

namespace client {
namespace {

using bootstrap::failWith;

// The format of a state that keeps a delegation, as this library writes it: the serial kept
// is that of a feed of the delegation kept. Older versions wrote no format, and kept beside
// the delegation the serial of a release key's feed that carried none.
constexpr std::int64_t kOrderedStateFormat = 2;

struct acceptedFeed {
  std::int64_t Serial = 0;
  std::string SHA;
  std::optional<acceptedDelegation> Delegation;
  std::int64_t Format = 1;
};

bootstrap::Result<std::string> sha256Text(std::string_view bytes) {
  auto digest = bootstrap::sha256Of(bytes);
  if (!digest) return std::unexpected(digest.error());
  return bootstrap::hexDigest(*digest);
}

bootstrap::Result<std::optional<acceptedFeed>> readState(const std::string& path) {
  auto content = readOwnFile(path, 4096);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::optional<acceptedFeed>();
  const auto unreadable = [&](const bootstrap::Error& cause) {
    return std::unexpected(bootstrap::wrapError(path + " unreadable: ", cause));
  };
  auto parsed = bootstrap::parseJson(**content);
  if (!parsed) return unreadable(parsed.error());
  if (auto once = bootstrap::checkNoRepeatedMembers(*parsed); !once)
    return unreadable(once.error());
  auto members = bootstrap::decodeObject(*parsed);
  if (!members) return unreadable(members.error());
  acceptedFeed state;
  acceptedDelegation delegated;
  for (const auto& [name, value] : *members) {
    switch (bootstrap::jsonExactKeyIndex(
        name, {"serial", "sha256", "delegationSerial", "delegationSha256", "format"})) {
      case 0:
        if (auto d = bootstrap::decodeInt64(value, state.Serial); !d) return unreadable(d.error());
        break;
      case 1:
        if (auto d = bootstrap::decodeString(value, state.SHA); !d) return unreadable(d.error());
        break;
      case 2:
        if (auto d = bootstrap::decodeInt64(value, delegated.Serial); !d)
          return unreadable(d.error());
        break;
      case 3:
        if (auto d = bootstrap::decodeString(value, delegated.SHA); !d)
          return unreadable(d.error());
        break;
      case 4:
        if (auto d = bootstrap::decodeInt64(value, state.Format); !d) return unreadable(d.error());
        break;
      default:
        break;
    }
  }
  if (state.Serial < 1 || state.SHA.size() != 64)
    return unreadable(bootstrap::makeError("no serial and digest"));
  // Above the highest serial a feed may carry (kept by an older check, which took any
  // 64-bit serial and knew no delegations): no feed could pass it, so it holds nothing back
  // and is replaced.
  if (state.Serial > kLargestFeedSerial && delegated.Serial == 0 && delegated.SHA.empty())
    return std::optional<acceptedFeed>();
  if (delegated.Serial != 0 || !delegated.SHA.empty()) {
    if (delegated.Serial < 1 || delegated.SHA.size() != 64)
      return unreadable(bootstrap::makeError("no delegation serial and digest"));
    state.Delegation = delegated;
  }
  return std::optional<acceptedFeed>(state);
}

// An exclusive lock on the directory, held until the descriptor closes. flock has no timed
// wait, and whoever holds the lock (a check that hangs, a stopped process) must not hold
// this one past its deadline: it is tried in short slices until `wait.End` or a cancel.
bootstrap::Result<bootstrap::scopedFd> lockDirectory(const std::string& directory,
                                                     const lockWait& wait) {
  bootstrap::scopedFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(bootstrap::systemError("open", directory, errno));
  for (;;) {
    auto locked = bootstrap::lockedExclusive(fd.fd, directory, false);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (*locked) {
      fd.locked = true;
      return fd;
    }
    if (cancelRequested(wait.Cancel)) return failWith("check canceled");
    const auto left = wait.End - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return failWith(wait.Expired + " waiting for the lock on " + directory);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

}  // namespace

bootstrap::Result<feed> trustedFeed(std::string_view bytes, std::string_view signature,
                                    const bootstrap::publicKey& key, std::string_view product,
                                    std::int64_t now, int maxLifetimeDays, int maxDelegationDays,
                                    feedSigner* signer) {
  auto signedBy = verifiedFeedSigner(bytes, signature, key, product, now, maxDelegationDays);
  if (!signedBy) return std::unexpected(signedBy.error());
  if (signer) *signer = std::move(*signedBy);
  auto decoded = decodeFeed(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->Product != product)
    return failWith("feed is for \"" + bootstrap::printable(decoded->Product) + "\", not \"" +
                    std::string(product) + "\"");
  RETURN_IF_ERROR(checkFeedLifetime(*decoded, maxLifetimeDays));
  if (now > decoded->ExpiresAt)
    return failWith("feed expired at " + utcText(decoded->ExpiresAt) + " (issued " +
                    utcText(decoded->IssuedAt) + "); this machine's clock reads " + utcText(now));
  return decoded;
}

bootstrap::Status checkFeedLifetime(const feed& f, int maxLifetimeDays) {
  // A signed feed that lives for years would keep a pulled release on offer for years to
  // anyone who replays it. Both times are UTC text of years 0000 to 9999: no overflow.
  if (f.ExpiresAt - f.IssuedAt > std::int64_t{maxLifetimeDays} * 86400)
    return failWith("feed lifetime from " + utcText(f.IssuedAt) + " to " + utcText(f.ExpiresAt) +
                    " is longer than " + std::to_string(maxLifetimeDays) + " days");
  return {};
}

bootstrap::Status acceptSerial(const std::string& dataDirectory, const feed& f,
                               std::string_view bytes, std::int64_t now, const feedSigner& signer,
                               const lockWait& wait) {
  auto directory = checkDirectory(dataDirectory);
  if (!directory) return std::unexpected(directory.error());
  auto lock = lockDirectory(*directory, wait);
  if (!lock) return std::unexpected(lock.error());
  const std::string path = bootstrap::joinPath({*directory, kFeedStateName});
  auto state = readState(path);
  if (!state) return std::unexpected(state.error());

  // Without a digest nothing is written: a state with an empty one would refuse every
  // later feed.
  auto digest = sha256Text(bytes);
  if (!digest) return std::unexpected(digest.error());
  // Feeds stand in one order, by the delegation they belong to and then by their serial,
  // whichever key signed them: a feed that the publisher issued before one believed here is
  // never believed again. The delegation first: a feed key that was replaced is refused
  // whatever its feed's serial.
  std::optional<acceptedDelegation> keptDelegation = *state ? (*state)->Delegation : std::nullopt;
  if (!signer.Delegation && keptDelegation)
    return failWith("feed carries no delegation; feeds of delegation " +
                    std::to_string(keptDelegation->Serial) + " were accepted here before");
  // A delegation with a higher serial than the one kept starts the feed serial afresh: only
  // the release key makes one, and a feed key that pushed the serial to its cap before it
  // was revoked would otherwise leave no feed that could follow.
  bool superseded = false;
  if (signer.Delegation) {
    auto newer = delegationNewer(*signer.Delegation, signer.DelegationSha, keptDelegation);
    if (!newer) return std::unexpected(newer.error());
    superseded = *newer && keptDelegation.has_value();
    // A state an older version kept may hold the serial of a release key's feed that carried
    // no delegation, issued after feeds of a feed key under a newer one: a mirror could
    // replay those. There only the release key's own feed starts afresh; a feed key's must
    // be above the serial kept.
    if (superseded && (*state)->Format < kOrderedStateFormat && !signer.ReleaseKey)
      superseded = false;
    if (*newer)
      keptDelegation = acceptedDelegation{signer.Delegation->Serial, signer.DelegationSha};
  }
  if (*state && !superseded) {
    const std::string times = " (this feed issued " + utcText(f.IssuedAt) + ", expires " +
                              utcText(f.ExpiresAt) + "; this machine's clock reads " +
                              utcText(now) + ")";
    if (f.Serial < (*state)->Serial)
      return failWith("feed serial " + std::to_string(f.Serial) + " is lower than serial " +
                      std::to_string((*state)->Serial) + ", accepted here before" + times);
    if (f.Serial == (*state)->Serial) {
      if (*digest != (*state)->SHA)
        return failWith("feed serial " + std::to_string(f.Serial) +
                        " differs from the feed of the same serial accepted here before" + times);
      return {};
    }
  }
  // A name planted at the temporary's place (a hard link to another file, say) goes first;
  // the lock keeps every other check away from it meanwhile.
  const std::string temporary = path + ".next";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(bootstrap::systemError("unlink", temporary, errno));
  std::vector<bootstrap::jsonMember> members = {{"serial", f.Serial}, {"sha256", *digest}};
  if (keptDelegation) {
    members.push_back({"delegationSerial", keptDelegation->Serial});
    members.push_back({"delegationSha256", keptDelegation->SHA});
    members.push_back({"format", kOrderedStateFormat});
  }
  return bootstrap::atomic(path, bootstrap::writeJsonObject(std::move(members)));
}

}  // namespace client
