/*
 * Fetches a release's manifest and signature, verifies the pair with the public key, and sets the
 * signed version, image size and SHA-256 against the offer. Only after every check passes are both
 * bodies handed to the caller. A failed fetch is retryable, with any wait the server asked for;
 * anything wrong with what was signed is final.
 */
#include "download/download_manifest.h"

#include <ctime>

#include "primitives/hex.h"
#include "primitives/printable.h"
#include "verify/verified.h"

namespace client {
namespace {

using bootstrap::Error;

attemptResult failed(attemptEnd end, Error error) { return {end, std::move(error), std::nullopt}; }

// A failed fetch, with the wait the server asked for.
attemptResult retryableFetch(Error error, const smallBody& body, std::int64_t retryAfterCapMs) {
  attemptResult result = failed(attemptEnd::retryable, std::move(error));
  // The Retry-After value is read relative to the current time and held to at most
  // retryAfterCapMs.
  if (!body.retryAfter.empty())
    result.retryAfterMs = retryAfterMs(body.retryAfter, std::time(nullptr), retryAfterCapMs);
  return result;
}

// The signed release against the offer: a signed piece of one release never passes as
// another's.
bootstrap::Status matchesOffer(const bootstrap::manifest& decoded, const bootstrap::artifact& image,
                               const offeredRelease& offer) {
  if (decoded.Version != offer.version)
    return bootstrap::failWith("signed version " + decoded.Version + " is not the offered " +
                               offer.version);
  if (image.Bytes != offer.size)
    return bootstrap::failWith("signed image size " + std::to_string(image.Bytes) +
                               " is not the offered " + std::to_string(offer.size));
  // The signed digest is lowered so that it compares with the offer's lower-case hexadecimal.
  const std::string signedSha = bootstrap::hexLowered(image.SHA);
  if (signedSha != offer.sha256)
    return bootstrap::failWith("signed image SHA-256 " + signedSha + " is not the offered " +
                               offer.sha256);
  return {};
}

}  // namespace

attemptResult manifestAttempt(const httpOptions& options, const downloadSource& source,
                              const offeredRelease& offer, std::string_view keyPem,
                              std::int64_t retryAfterCapMs, signedPair& into) {
  smallBody manifest;
  if (auto got = fetchedSmall(options, source.manifestUrl, bootstrap::protocol::kManifestCap,
                              "manifest", manifest);
      !got)
    return retryableFetch(got.error(), manifest, retryAfterCapMs);
  smallBody signature;
  if (auto got = fetchedSmall(options, source.signatureUrl, bootstrap::protocol::kSignatureCap,
                              "signature", signature);
      !got)
    return retryableFetch(got.error(), signature, retryAfterCapMs);

  // Each final error is prefixed with the manifest's URL made printable.
  const std::string head = "manifest from " + bootstrap::printable(source.manifestUrl) + ": ";
  auto decoded = bootstrap::signedManifest(manifest.bytes, signature.bytes, keyPem);
  if (!decoded) return failed(attemptEnd::final, bootstrap::wrapError(head, decoded.error()));
  auto image = bootstrap::selectedArtifact(*decoded);
  if (!image) return failed(attemptEnd::final, bootstrap::wrapError(head, image.error()));
  if (auto same = matchesOffer(*decoded, *image, offer); !same)
    return failed(attemptEnd::final, bootstrap::wrapError(head, same.error()));
  // `into` is written only here, after every check, so a failed attempt leaves it as it was.
  into = signedPair{std::move(manifest.bytes), std::move(signature.bytes)};
  return {};
}

}  // namespace client
