/*
 * Publishes one release into a site folder. It copies the image under VERSION/, writes and signs
 * its manifest, and makes zstd patches from the newest older listed releases whose images are in
 * the site. The new release is then added to a staged copy of the releases file, and a feed is
 * written from that copy. Every refusal that can be found beforehand, such as a duplicate version,
 * a folder where a file goes, or a different image already served, stops the run before anything
 * is written. The staged feed, its signature and the staged releases file replace the served ones
 * only after checkSite believes the new site. They are renamed in that order, with the releases
 * file last.
 */
#include "release_command.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "build_config.h"
#include "commands.h"
#include "delegate_command.h"
#include "feed/feed.h"
#include "feed_commands.h"
#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/hex.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

// The largest releases file read back here: 1048576 bytes.
constexpr std::int64_t kReleasesCap = 1048576;

// A parsed value written back as JSON text, members in their order, numbers as written.
std::string jsonText(const jsonValue& value) {
  // Turns a parsed value back into JSON text. Members keep their order and numbers keep their
  // written text, so 1.50 stays "1.50" rather than being reformatted. That lets existing release
  // objects be copied into the new file as they were. A kind not handled by the switch yields
  // "null".
  switch (value.kind) {
    case jsonValue::Kind::Null:
      return "null";
    case jsonValue::Kind::Bool:
      return value.boolean ? "true" : "false";
    case jsonValue::Kind::Number:
      return value.text;
    case jsonValue::Kind::String:
      return jsonString(value.text);
    case jsonValue::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i)
        out += (i == 0 ? "" : ", ") + jsonText(value.items[i]);
      return out + "]";
    }
    case jsonValue::Kind::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.members.size(); ++i)
        out += (i == 0 ? "" : ", ") + jsonString(value.members[i].first) + ": " +
               jsonText(value.members[i].second);
      return out + "}";
    }
  }
  return "null";
}

// The release objects of the releases file as written, none when there is no file yet.
// readReleases has checked the file before.
Result<std::vector<std::string>> releaseObjects(const std::string& path) {
  // No releases file gives an empty list, so the first release starts a new file. The items of
  // every top-level array member are collected. readReleases has already refused any member name
  // other than "releases", so these are that array's objects.
  if (absent(path)) return std::vector<std::string>{};
  auto bytes = limited(path, kReleasesCap);
  if (!bytes) return std::unexpected(wrapError(path + ": ", bytes.error()));
  auto parsed = parseJson(*bytes);
  if (!parsed) return std::unexpected(wrapError(path + ": ", parsed.error()));
  std::vector<std::string> objects;
  for (const auto& [name, value] : parsed->members)
    for (const jsonValue& item : value.items) objects.push_back(jsonText(item));
  return objects;
}

// An example of the output with objects A and B is "{"releases": [", then A and B on their own
// lines, each indented by two spaces, then "]}". With no objects it is "{"releases": []}" and a
// newline.
std::string releasesText(const std::vector<std::string>& objects) {
  std::string out = "{\"releases\": [";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + objects[i];
  return out + (objects.empty() ? "]}\n" : "\n]}\n");
}

// The image copied into the site through a fresh NAME.next, readable by the web server.
Status copiedImage(const std::string& from, const std::string& to) {
  scopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(systemError("open", from, errno));
  // The copy goes to NAME.next and is renamed over NAME only once complete, so the site never
  // serves a partly copied image under its real name.
  const std::string next = to + ".next";
  // A .next file left by a run that stopped must be removed, or the O_EXCL open below would fail.
  // A missing file (ENOENT) is expected and not an error.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("unlink", next, errno));
  // O_EXCL makes the open fail if the name has reappeared, and O_NOFOLLOW makes it fail if the
  // name is a symbolic link. Mode 0666, less the umask, lets the web server read the image.
  scopedFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(systemError("open", next, errno));
  // The copy runs in 1 MiB reads, and an interrupted read (EINTR) is simply retried. A read of 0
  // bytes ends the copy at end of file.
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", from, errno));
    if (n == 0) break;
    RETURN_IF_ERROR(
        writeAll(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), next));
  }
  // The data is flushed to storage and the close is checked before the rename. A file that has
  // taken its place is then whole on disk, not just in the cache.
  if (const int err = flushToStorage(out.fd); err != 0)
    return std::unexpected(systemError("fsync", next, err));
  if (out.reset() != 0) return std::unexpected(systemError("close", next, errno));
  // The rename replaces any earlier image at `to` in one step, so readers see either the old file
  // or the whole new one.
  if (::rename(next.c_str(), to.c_str()) != 0) return std::unexpected(renameError(next, to, errno));
  return {};
}

// The public half of a private key as the SubjectPublicKeyInfo PEM installs are built with.
Result<std::string> publicPemOf(const std::string& privatePath) {
  // The 32 raw key bytes get a fixed 12-byte header, which gives the 44-byte DER form installs are
  // built with. Base64 of 44 bytes is 60 characters plus the terminating NUL that EVP_EncodeBlock
  // writes, which fits the 64-byte buffer.
  auto raw = rawPublicKeyHex(privatePath, true);
  if (!raw) return std::unexpected(raw.error());
  auto bytes = hexDecoded("302a300506032b6570032100" + *raw);
  if (!bytes) return failWith(privatePath + ": not an Ed25519 private key");
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(bytes->data()),
                                     static_cast<int>(bytes->size()));
  return "-----BEGIN PUBLIC KEY-----\n" +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) +
         "\n-----END PUBLIC KEY-----\n";
}

Result<std::string> imageSha256Of(const std::string& path) {
  scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  // The hex digest of the file's contents. madePatches and sameAsServed compare it with the image
  // digests that releases list.
  auto digest = sha256Stream(fd.fd, kLargestImage + 1, path);
  if (!digest) return std::unexpected(digest.error());
  return hexDigest(digest->SHA);
}

// A path written into the releases file: relative to its folder when it lies there, else
// absolute, since a relative path in it is read from its folder and not the current one.
Result<std::string> listedPath(const std::string& releasesPath, const std::string& site,
                               const std::string& relative) {
  // Manifest and patch files are named this way in the releases file. For example, with
  // releases.json inside the site, a file is written as "1.3.0/manifest.json". With a site at
  // "/srv/site" and the releases file elsewhere, it becomes "/srv/site/1.3.0/manifest.json". A
  // relative site is prefixed with the current folder from getcwd, and that call fails if the
  // folder's path does not fit in 4096 bytes.
  if (cleanPath(dirPart(releasesPath)) == cleanPath(site)) return relative;
  if (site.starts_with('/')) return joinPath({site, relative});
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr)
    return std::unexpected(systemError("getcwd", ".", errno));
  return joinPath({here, site, relative});
}

struct patchMade {
  std::string From;
  std::string Name;  // VERSION/from-OLD.zst
};

// The patches from the newest older versions, each kept while under the share of the image.
Result<std::vector<patchMade>> madePatches(const releaseRequest& request,
                                           const std::vector<client::release>& listed,
                                           const std::string& image,
                                           std::vector<std::string>& lines) {
  // Collects each version older than the new one once. A version listed on several channels is
  // kept as its first listed release. The list is then sorted newest first and cut to
  // DeltaSources. For example, with 1.0.0, 1.1.0 and 1.2.0 listed twice, a new 1.3.0 and
  // DeltaSources 2, patches are tried from 1.2.0 and 1.1.0.
  std::vector<const client::release*> older;
  for (const client::release& r : listed) {
    if (!newer(request.Version, r.Version)) continue;
    if (std::none_of(older.begin(), older.end(),
                     [&](const client::release* o) { return o->Version == r.Version; }))
      older.push_back(&r);
  }
  std::sort(older.begin(), older.end(), [](const client::release* a, const client::release* b) {
    return newer(a->Version, b->Version);
  });
  if (older.size() > static_cast<std::size_t>(request.DeltaSources))
    older.resize(static_cast<std::size_t>(request.DeltaSources));
  std::vector<patchMade> kept;
  for (const client::release* r : older) {
    // An older release whose image file is not in the site only adds a line to the report. That
    // release gets no patch and the run goes on.
    auto base = siteFileOf(request.SitePath, request.FeedUrl, r->ImageUrl);
    if (!base || absent(*base)) {
      lines.push_back("no patch from " + r->Version + ": its image is not in the site");
      continue;
    }
    // A patch against other bytes than the installs kept would fail on every one of them.
    auto digest = imageSha256Of(*base);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != r->ImageSha256)
      return failWith(*base + ": SHA-256 " + *digest + ", but release " + r->Version + " lists " +
                      r->ImageSha256);
    const std::string name = request.Version + "/from-" + r->Version + ".zst";
    const std::string out = joinPath({request.SitePath, name});
    // writeDelta writes the patch straight into the site under VERSION/from-OLD.zst, then its size
    // decides whether it stays.
    auto made = writeDelta({*base, image, out, request.Level});
    if (!made) return std::unexpected(made.error());
    char share[32];
    std::snprintf(
        share, sizeof share, "%.2f%%",
        100.0 * static_cast<double>(made->PatchBytes) / static_cast<double>(made->ImageBytes));
    // An integer test, so no rounding is involved. The patch is kept only while patch × 100 <
    // image × DeltaSharePercent. With an image of 100000000 bytes and a share of 50, a
    // 49999999-byte patch is kept, and a 50000000-byte patch is removed and reported.
    if (made->PatchBytes * 100 >= made->ImageBytes * request.DeltaSharePercent) {
      ::unlink(out.c_str());
      lines.push_back("no patch from " + r->Version + ": " + std::to_string(made->PatchBytes) +
                      " bytes (" + share + ") is not under " +
                      std::to_string(request.DeltaSharePercent) + "% of the image");
      continue;
    }
    lines.push_back(name + ": " + std::to_string(made->PatchBytes) + " bytes for an image of " +
                    std::to_string(made->ImageBytes) + " (" + share + ")");
    kept.push_back({r->Version, name});
  }
  return kept;
}

// Writes the new release's JSON text by hand, with its members in a fixed order. The URLs are
// relative to the feed, while "manifestFile" and each patch's "file" are the local paths
// listedPath gives, from which the feed takes sizes and digests. A new release is never pulled,
// and "deltas" appears only when a patch was kept.
Result<std::string> releaseObject(const releaseRequest& request, const std::string& imageName,
                                  const std::vector<patchMade>& patches,
                                  const std::string& releasesPath) {
  const std::string& v = request.Version;
  auto manifestFile = listedPath(releasesPath, request.SitePath, v + "/manifest.json");
  if (!manifestFile) return std::unexpected(manifestFile.error());
  std::string out =
      "{\"version\": " + jsonString(v) + ", \"channel\": " + jsonString(request.Channel);
  if (!request.MinimumOs.empty()) out += ", \"minimumOs\": " + jsonString(request.MinimumOs);
  out += ", \"manifestUrl\": " + jsonString(v + "/manifest.json") +
         ", \"signatureUrl\": " + jsonString(v + "/manifest.sig") +
         ", \"imageUrl\": " + jsonString(v + "/" + imageName) +
         ", \"manifestFile\": " + jsonString(*manifestFile) +
         ", \"rollout\": " + std::to_string(request.Rollout) +
         ", \"critical\": " + (request.Critical ? "true" : "false") + ", \"pulled\": false" +
         ", \"notesUrl\": " + jsonString(request.NotesUrl);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    auto file = listedPath(releasesPath, request.SitePath, patches[i].Name);
    if (!file) return std::unexpected(file.error());
    out += std::string(i == 0 ? ", \"deltas\": [" : ", ") +
           "{\"from\": " + jsonString(patches[i].From) +
           ", \"url\": " + jsonString(patches[i].Name) + ", \"file\": " + jsonString(*file) + "}";
  }
  // When there are patches, the deltas array still needs its closing bracket before the object's
  // closing brace.
  return out + (patches.empty() ? "}" : "]}");
}

// A release the served feed lists already (a run stopped after the feed took its place, before
// the releases file) is published again only with the same image: the files under its
// version are served, and kept by caches for good.
Status sameAsServed(const releaseRequest& request) {
  // Having no served feed means nothing has been published under this version yet, so there is
  // nothing to compare.
  const std::string feed = joinPath({request.SitePath, "feed.json"});
  if (absent(feed)) return {};
  auto bytes = limited(feed, client::kFeedCap);
  if (!bytes) return std::unexpected(wrapError(feed + ": ", bytes.error()));
  auto served = client::decodeFeed(*bytes);
  if (!served) return std::unexpected(wrapError(feed + ": ", served.error()));
  for (const client::release& r : served->Releases) {
    if (r.Version != request.Version) continue;
    // The new image must match, byte for byte, the digest the served feed lists for this version.
    // Every served entry with this version is checked.
    auto digest = imageSha256Of(request.ImagePath);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != r.ImageSha256)
      return failWith("release " + r.Version + " is served in " + feed +
                      " with an image of SHA-256 " + r.ImageSha256 + "; " + request.ImagePath +
                      " has SHA-256 " + *digest);
  }
  return {};
}

// lstat is used, so a symbolic link counts as a file even when it points to a folder. A missing
// path is fine, because the rename will create it.
Status notAFolder(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("lstat", path, errno));
  }
  if (S_ISDIR(facts.st_mode)) return failWith(path + ": a folder where a file goes");
  return {};
}

// Removes the staged feed, its signature, its .next file and the staged releases file. Errors are
// ignored, because most of these files are usually absent. The served files are never touched.
void removeStaged(const std::string& feed, const std::string& releases) {
  for (const std::string& path : {feed, feed + ".sig", feed + ".next", releases})
    ::unlink(path.c_str());
}

Status renamed(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(renameError(from, to, errno));
  return {};
}

}  // namespace

// The publishing sequence. The image, the manifest, its signature and the patches are written into
// the site's VERSION folder first; they are new files that no served feed points at yet. Only then
// is the staged pair of feed and releases file built, checked and put in place. A refusal from
// checkSite returns success with made.Site marked Failed, so callers must look at that flag as
// well as at the error.
Result<releaseMade> publishRelease(const releaseRequest& request) {
  if (!validVersion(request.Version))
    return failWith("version \"" + request.Version + "\" is not MAJOR.MINOR.PATCH");
  // A feed key without its delegation, or a delegation without its key, is refused. writeFeed
  // would otherwise treat the feed key as a release key.
  if (request.FeedKeyPath.empty() != request.DelegationPath.empty())
    return failWith("a feed key needs its delegation, and a delegation its feed key");
  const std::string releasesPath = request.ReleasesPath.empty()
                                       ? joinPath({request.SitePath, "releases.json"})
                                       : request.ReleasesPath;
  std::vector<client::release> listed;
  if (!absent(releasesPath)) {
    auto read = readReleases(releasesPath);
    if (!read) return std::unexpected(read.error());
    listed = std::move(*read);
  }
  // A version is refused if it is listed at all, whatever the channel, because its folder and file
  // names are the version alone.
  for (const client::release& r : listed)
    if (r.Version == request.Version)
      return failWith("release " + r.Version + " is listed in " + releasesPath + " already");
  // A rename onto a folder fails: found only after feed.json took its place, it would leave
  // the feed served beside the older one's signature.
  for (const std::string& name : {std::string("feed.json"), std::string("feed.json.sig")})
    RETURN_IF_ERROR(notAFolder(joinPath({request.SitePath, name})));
  RETURN_IF_ERROR(notAFolder(releasesPath));
  RETURN_IF_ERROR(sameAsServed(request));
  // Public half of the signing key (--key), which is always the release key. checkSite verifies
  // the new site against it even when a feed key signs the feed.
  auto keyPem = publicPemOf(request.KeyPath);
  if (!keyPem) return std::unexpected(keyPem.error());

  releaseMade made;
  const std::string folder = joinPath({request.SitePath, request.Version});
  // An existing folder is accepted, so a run that stopped after this point can be repeated. The
  // files inside it are replaced.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", folder, errno));
  const std::string imageName = artifactFileName(request.Version, kArchitectureTag, false);
  const std::string image = joinPath({folder, imageName});
  // The manifest is made from the copy in the site rather than from the source image, so its size
  // and digest describe the bytes that are served.
  RETURN_IF_ERROR(copiedImage(request.ImagePath, image));
  const std::string manifest = joinPath({folder, "manifest.json"});
  const std::vector<imageSource> images = {{std::string(kArchitectureTag), image}};
  RETURN_IF_ERROR(writeManifest(request.Version, false, images, manifest));
  RETURN_IF_ERROR(signManifest(request.KeyPath, manifest, joinPath({folder, "manifest.sig"})));
  made.Lines.push_back(request.Version + "/" + imageName + ", manifest.json, manifest.sig");
  auto patches = madePatches(request, listed, image, made.Lines);
  if (!patches) return std::unexpected(patches.error());

  // The releases file and the feed are written beside their places and take them only once
  // the site holds: the feed served until then stays as it was.
  const std::string feed = joinPath({request.SitePath, "feed.json"});
  // The staged releases file sits in the releases file's own folder, so the final rename stays
  // within one folder.
  const std::string stagedFeed = joinPath({request.SitePath, ".feed-next.json"});
  const std::string stagedReleases = joinPath({dirPart(releasesPath), ".releases-next.json"});
  // Files left by a run that stopped are removed before staging, so writeFeed and publishFile
  // start from nothing.
  removeStaged(stagedFeed, stagedReleases);
  auto objects = releaseObjects(releasesPath);
  if (!objects) return std::unexpected(objects.error());
  auto object = releaseObject(request, imageName, *patches, releasesPath);
  if (!object) return std::unexpected(object.error());
  objects->push_back(std::move(*object));
  RETURN_IF_ERROR(publishFile(stagedReleases, releasesText(*objects)));

  feedRequest feedWrite;
  feedWrite.ReleasesPath = stagedReleases;
  feedWrite.OutPath = stagedFeed;
  // Following the served feed makes the new serial one higher than the serial installs have seen.
  if (!absent(feed)) feedWrite.PreviousPath = feed;
  feedWrite.KeyPath = request.FeedKeyPath.empty() ? request.KeyPath : request.FeedKeyPath;
  feedWrite.DelegationPath = request.DelegationPath;
  feedWrite.Days = request.Days;
  // writeFeed reads the staged releases file, so the full list, including the new release, passes
  // every refusal before the site check.
  auto serial = writeFeed(feedWrite);
  if (!serial) {
    removeStaged(stagedFeed, stagedReleases);
    return std::unexpected(serial.error());
  }
  made.Serial = *serial;

  // The site is checked through the staged feed as installs would see it, against the release key
  // and for the new version. On failure the staged files are removed and the served feed stays as
  // it was.
  auto site = checkSite({request.SitePath, stagedFeed, *keyPem, request.FeedUrl, request.Version});
  if (!site || site->Failed) {
    removeStaged(stagedFeed, stagedReleases);
    if (!site) return std::unexpected(wrapError("the new feed is not believed: ", site.error()));
    made.Site = std::move(*site);
    return made;
  }
  made.Site = std::move(*site);
  // The releases file last: until it lists the release, running the command again publishes
  // it afresh, which mends a feed whose signature did not take its place beside it.
  RETURN_IF_ERROR(renamed(stagedFeed, feed));
  RETURN_IF_ERROR(renamed(stagedFeed + ".sig", feed + ".sig"));
  RETURN_IF_ERROR(renamed(stagedReleases, releasesPath));
  // An example of the line: "releases.json: 1.3.0 on stable, rollout 100 %, 2 patches". It ends
  // with "patch" instead of "patches" when exactly one patch was kept.
  made.Lines.push_back(baseName(releasesPath) + ": " + request.Version + " on " + request.Channel +
                       ", rollout " + std::to_string(request.Rollout) + " %, " +
                       std::to_string(patches->size()) +
                       (patches->size() == 1 ? " patch" : " patches"));
  made.Lines.push_back("feed.json: serial " + std::to_string(made.Serial));
  return made;
}

}  // namespace bootstrap
