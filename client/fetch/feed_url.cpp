/*
 * Makes a release's URLs absolute against the URL its feed came from, accepting only https.
 * resolvedUrl sorts a reference into absolute, scheme-relative or path-relative. The last joins
 * the base's origin with a path built from the base's directory and cleaned by withoutDots.
 * resolveUrls applies it to each non-empty URL of a release in turn and returns the first error,
 * with the URLs before it already rewritten.
 */
#include "feed_url.h"

#include <utility>
#include <vector>

namespace client {
namespace {

constexpr std::string_view kScheme = "https://";

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only the text is folded, so the prefix must be given in lower case, as kScheme is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// True when the reference names a scheme: a ":" before any "/", "?" or "#".
bool hasScheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  // With no "/", "?" or "#" the search gives npos, so any colon counts: "a:b" has a scheme,
  // "dir/a:b" does not.
  return colon != std::string_view::npos && colon < reference.find_first_of("/?#");
}

// The path with "." and ".." elements resolved; it begins with "/".
std::string withoutDots(std::string_view path) {
  std::vector<std::string_view> kept;
  // Starts past the leading "/". For "/a/b/../c" the kept elements go a, b, then b is popped, then
  // c, giving "/a/c".
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    const bool last = slash == path.size();
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
      // A final "." or ".." keeps a trailing slash through an empty element: "/a/b/.." gives
      // "/a/", and "/a/.." gives "/".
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

}  // namespace

bool httpsUrl(std::string_view url) {
  if (!startsWithFolded(url, kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  return !rest.empty() && rest.find_first_of("/?#") != 0;
}

bootstrap::Result<std::string> resolvedUrl(std::string_view base, std::string_view reference) {
  if (reference.empty()) return bootstrap::failWith("empty URL");
  if (hasScheme(reference)) {
    if (!httpsUrl(reference))
      return bootstrap::failWith("URL " + std::string(reference) + " is not https");
    return std::string(reference);
  }
  if (reference.starts_with("//")) {
    // A reference of the form "//host/path" keeps the feed's scheme; without a host it names
    // nothing to fetch.
    std::string absolute = "https:" + std::string(reference);
    if (!httpsUrl(absolute))
      return bootstrap::failWith("URL " + std::string(reference) + " names no host");
    return absolute;
  }
  if (!httpsUrl(base)) return bootstrap::failWith("URL " + std::string(base) + " is not https");

  // With no "/", "?" or "#" after the host, the whole base is the origin and the path is "/".
  const std::size_t hostEnd = base.find_first_of("/?#", kScheme.size());
  const std::string origin(base.substr(0, hostEnd));
  std::string_view basePath =
      hostEnd == std::string_view::npos ? std::string_view("/") : base.substr(hostEnd);
  // The base's query and fragment play no part in resolving.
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

bootstrap::Status resolveUrls(release& r, std::string_view feedUrl) {
  for (std::string* url : {&r.ManifestUrl, &r.SignatureUrl, &r.ImageUrl, &r.NotesUrl}) {
    // An empty URL is skipped, not refused.
    if (url->empty()) continue;
    auto absolute = resolvedUrl(feedUrl, *url);
    if (!absolute) return std::unexpected(absolute.error());
    *url = std::move(*absolute);
  }
  return {};
}

}  // namespace client
