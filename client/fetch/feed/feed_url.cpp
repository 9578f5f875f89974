#include "feed/feed_url.h"

#include <array>
#include <utility>
#include <vector>

#include "primitives/printable.h"

namespace client {
namespace {

constexpr std::string_view kScheme = "https://";

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// True when the reference names a scheme: a ":" before any "/", "?" or "#".
bool hasScheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  return colon != std::string_view::npos && colon < reference.find_first_of("/?#");
}

// The path with "." and ".." elements resolved; it begins with "/".
std::string withoutDots(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    const bool last = slash == path.size();
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.push_back("");
    } else if (element == ".") {
      if (last) kept.push_back("");
    } else {
      kept.push_back(element);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view element : kept) {
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

// Printable ASCII only: a space, a control byte or a byte above 0x7e is no part of a URL the
// transport should send, and may end or split a request line.
bool urlBytes(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The four URLs of a release with their member names.
std::array<std::pair<std::string_view, std::string*>, 4> releaseUrls(release& r) {
  return {{{"manifestUrl", &r.ManifestUrl},
           {"signatureUrl", &r.SignatureUrl},
           {"imageUrl", &r.ImageUrl},
           {"notesUrl", &r.NotesUrl}}};
}
std::array<std::pair<std::string_view, const std::string*>, 4> releaseUrls(const release& r) {
  return {{{"manifestUrl", &r.ManifestUrl},
           {"signatureUrl", &r.SignatureUrl},
           {"imageUrl", &r.ImageUrl},
           {"notesUrl", &r.NotesUrl}}};
}

// `reference` made absolute against `base`, with no cap on its length.
bootstrap::Result<std::string> absoluteUrl(std::string_view base, std::string_view reference) {
  if (reference.empty()) return bootstrap::failWith("empty URL");
  if (!urlBytes(reference))
    return bootstrap::failWith("URL " + bootstrap::printable(reference) +
                               " holds a byte not allowed in a URL");
  if (hasScheme(reference)) {
    if (!httpsUrl(reference))
      return bootstrap::failWith("URL " + bootstrap::printable(reference) + " is not https");
    return std::string(reference);
  }
  if (reference.starts_with("//")) {
    // A reference of the form "//host/path" keeps the feed's scheme; without a host it names
    // nothing to fetch.
    std::string absolute = "https:" + std::string(reference);
    if (!httpsUrl(absolute))
      return bootstrap::failWith("URL " + bootstrap::printable(reference) + " names no host");
    return absolute;
  }
  if (!httpsUrl(base))
    return bootstrap::failWith("URL " + bootstrap::printable(base) + " is not https");
  const std::size_t hostEnd = base.find_first_of("/?#", kScheme.size());
  const std::string origin(base.substr(0, hostEnd));
  std::string_view basePath =
      hostEnd == std::string_view::npos ? std::string_view("/") : base.substr(hostEnd);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));
  if (basePath.empty()) basePath = "/";

  const std::size_t tail = reference.find_first_of("?#");
  const std::string_view referencePath = reference.substr(0, tail);
  const std::string_view suffix =
      tail == std::string_view::npos ? std::string_view() : reference.substr(tail);
  std::string path;
  if (referencePath.starts_with('/')) {
    path = referencePath;
  } else if (referencePath.empty()) {
    path = basePath;
  } else {
    path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(referencePath);
  }
  return origin + withoutDots(path) + std::string(suffix);
}
}  // namespace

bool httpsUrl(std::string_view url) {
  if (!startsWithFolded(url, kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  return !rest.empty() && rest.find_first_of("/?#") != 0;
}

bootstrap::Result<std::string> resolvedUrl(std::string_view base, std::string_view reference) {
  auto absolute = absoluteUrl(base, reference);
  if (!absolute) return absolute;
  if (absolute->size() >= kLongestUrl + 1)
    return bootstrap::failWith("URL " + bootstrap::printable(reference.substr(0, 64)) +
                               "... is longer than " + std::to_string(kLongestUrl) + " bytes");
  return absolute;
}

bootstrap::Status checkReleaseUrls(const release& r) {
  for (const auto& [name, url] : releaseUrls(r)) {
    if (url->empty() && name == std::string_view("notesUrl")) continue;
    // Where the feed will be served is not known here; any https:// base resolves a
    // relative reference the same way.
    if (auto resolved = resolvedUrl("https://feed.invalid/", *url); !resolved)
      return bootstrap::failWith("release " + bootstrap::printable(r.Version) + ": " +
                                 std::string(name) + ": " + resolved.error().message);
  }
  for (const delta& d : r.Deltas) {
    if (auto resolved = resolvedUrl("https://feed.invalid/", d.Url); !resolved)
      return bootstrap::failWith("release " + bootstrap::printable(r.Version) + ": delta from " +
                                 bootstrap::printable(d.From) +
                                 ": url: " + resolved.error().message);
  }
  return {};
}

std::vector<std::string> resolveFeedUrls(feed& f, std::string_view feedUrl) {
  std::vector<std::string> faults(f.Releases.size());
  for (std::size_t i = 0; i < f.Releases.size(); ++i) {
    release& r = f.Releases[i];
    release resolved = r;
    for (const auto& [name, url] : releaseUrls(resolved)) {
      if (url->empty() && name == std::string_view("notesUrl")) continue;
      auto absolute = resolvedUrl(feedUrl, *url);
      if (absolute) {
        *url = std::move(*absolute);
      } else if (name == std::string_view("notesUrl")) {
        // Nothing of the update is fetched from it: it is withheld, not a fault.
        url->clear();
      } else if (faults[i].empty()) {
        faults[i] = std::string(name) + ": " + absolute.error().message;
      }
    }
    // A patch whose URL does not resolve is withheld: the image can still be fetched whole.
    std::erase_if(resolved.Deltas, [&](delta& d) {
      auto absolute = resolvedUrl(feedUrl, d.Url);
      if (absolute) d.Url = std::move(*absolute);
      return !absolute;
    });
    if (faults[i].empty()) r = std::move(resolved);
  }
  return faults;
}

}  // namespace client
