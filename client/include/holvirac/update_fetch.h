/*
 * Finding and fetching an update: the network half of HolviracUpdateClient, in its own
 * library (CMake target HolviracUpdateClient::fetch, pkg-config holvirac-update-fetch),
 * which links libcurl and libcrypto. An application that brings its own networking can
 * plug its HTTP stack in below as an hvu_transport; libcurl's is the one shipped.
 *
 * The conventions of update_client.h hold here too: caller-owned records, an hvu_status
 * from every call that can fail, the message in `error`, no global state, and every call
 * safe while another thread or a second instance of the application makes it too.
 */
#ifndef HVU_UPDATE_FETCH_H
#define HVU_UPDATE_FETCH_H

#include <stddef.h>
#include <stdint.h>

#include "holvirac/update_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The transport -------------------------------------------------------------- */

typedef struct hvu_http_header {
  const char *name; /* as received; compare without regard to letter case */
  const char *value;
} hvu_http_header;

typedef struct hvu_http_request {
  const char *url;                  /* https:// only */
  const char *const *headers;       /* extra request lines "Name: value", NULL-terminated;
                                       may be NULL (e.g. "Range: bytes=N-", "If-Range: ETAG",
                                       "Cache-Control: no-cache") */
  const char *ca_file;              /* extra CA certificates (PEM), trusted besides the
                                       system's, or NULL */
  int connect_timeout_ms;           /* give up a connection attempt after this; > 0 */
  int stall_timeout_ms;             /* abort when no byte arrives for this long, or when the
                                       header block (interim answers included) is not
                                       complete this long after the request; > 0 */
  const volatile int *cancel;       /* abort soon after *cancel becomes non-zero; may be NULL.
                                       Read with an atomic load: another thread sets it with
                                       an atomic store (C11 atomic_store_explicit through an
                                       _Atomic alias, __atomic_store_n, std::atomic_ref). The
                                       library's requests pass a flag of the library's own,
                                       set when the application cancels or a bound of the
                                       request is broken (see hvu_transport). */
  /* Added later; a transport built before them sees them as 0. The library holds both
     bounds itself whatever the transport does with them (see hvu_transport). */
  int total_timeout_ms;             /* abort when the whole GET, redirects included, takes
                                       longer than this; 0: no limit of its own; >= 0 */
  int min_rate_bytes_per_second;    /* abort when fewer than this many bytes a second of the
                                       body arrive, averaged over a window of
                                       stall_timeout_ms; 0: the stall rule only (no byte for
                                       stall_timeout_ms); >= 0 */
} hvu_http_request;

/*
 * Where a transport delivers the final response (after redirects and interim 1xx
 * answers): first its status and headers, once, before any body byte, then its body in
 * pieces. Nothing of a redirect reaches the sink. A callback that returns non-zero stops
 * the transfer; the transport then returns HVU_FAILED with the message the callback left
 * in the sink's `error` (or its own when that is empty). The transport empties `error`
 * when it starts.
 */
typedef struct hvu_http_sink {
  void *context;
  int (*on_response)(void *context, long status, const hvu_http_header *headers,
                     size_t header_count);
  int (*on_body)(void *context, const void *bytes, size_t size);
  hvu_error error;
} hvu_http_sink;

/*
 * One GET. Follows at most 5 redirects, each to https:// only, without reading a
 * redirect's body, checks certificates always, asks for no content encoding unless a
 * request header says otherwise (the shipped transport then decodes what it asked for, so
 * the sink sees decoded bytes). Reads at most 65536 bytes of header lines and 5 interim 1xx
 * answers per hop. Returns HVU_OK when a whole response was delivered (whatever its status
 * code), HVU_FAILED with a message "GET URL: REASON" when the transfer failed, broke a
 * bound (the shipped transport's reasons: "deadline of N ms passed", "header block not
 * complete within N ms", "stalled, no data for N ms", "less than R bytes a second for N
 * ms", "header block over 65536 bytes", "more than 5 interim responses") or was canceled,
 * or the sink's message when the sink stopped it, HVU_REFUSED for a missing argument, a
 * connect or stall timeout that is not positive, or a negative total timeout or rate.
 * Text from a server (and a URL a redirect named) is shown in messages with control bytes
 * and invalid UTF-8 as \xHH; a transport of the application's own should do the same.
 *
 * The library holds the deadline and the minimum rate of each of its requests itself, so
 * that a transport built before total_timeout_ms and min_rate_bytes_per_second (or one that
 * ignores them) cannot hold a check or a download past its window: it refuses every piece
 * of the answer once a bound is broken, and a thread of its own sets the request's cancel
 * flag at the deadline, when a window of the body falls below the rate, and when the
 * application cancels. A transport that delivers nothing is therefore stopped only if it
 * honours its cancel flag (or its own timeouts): one that honours neither holds the calling
 * thread until it returns. The message then is the library's: "GET URL: deadline of N ms
 * passed", "GET URL: less than R bytes a second for N ms".
 */
typedef struct hvu_transport {
  void *context;
  hvu_status (*get)(void *context, const hvu_http_request *request, hvu_http_sink *sink,
                    hvu_error *error);
} hvu_transport;

/* The transport the library ships, on libcurl. It keeps no state. */
HVU_API hvu_transport hvu_curl_transport(void);

/* ---- The check ------------------------------------------------------------------ */

#define HVU_URL_SIZE 4096 /* an offer with a longer URL fails the check */
#define HVU_SHA256_SIZE 65

typedef struct hvu_check_request {
  const char *const *feed_urls; /* https:// URLs of one feed on its mirrors, each asked */
  size_t feed_url_count;
  const char *const *signature_urls; /* NULL, or one per feed URL; NULL entries mean ".sig"
                                        added to the feed URL's path (before any query) */
  const char *ca_file;               /* extra CA certificates (PEM), or NULL */
  const char *channel;               /* "stable", "beta", ... as the feed names them */
  const char *data_directory;        /* absolute: the application's data directory */
  const char *installed_version;     /* MAJOR.MINOR.PATCH of the running application */
  const char *os_version;            /* this macOS version ("13.4"); NULL: minimums unchecked */
  const hvu_transport *transport;    /* NULL: hvu_curl_transport() */
  /* Bounds; 0 takes the default given after each. */
  const volatile int *cancel;        /* set non-zero from any thread to stop; may be NULL */
  int deadline_ms;                   /* 60000: the whole check, every mirror included */
  int max_feed_lifetime_days;        /* 31: a feed whose expiresAt - issuedAt is longer is
                                        refused */
  int max_delegation_lifetime_days;  /* 400: the same for a feed key's delegation */
} hvu_check_request;

typedef struct hvu_offer {
  int available;                 /* 1: an update is offered below; 0: see `reason` */
  char reason[HVU_MESSAGE_SIZE]; /* without an offer, why: "1.2.0 failed here",
                                    "1.2.0 outside this install's rollout", ... */
  char version[HVU_VERSION_SIZE];
  int critical;
  int64_t image_bytes; /* the image's size and SHA-256, as in its manifest */
  char image_sha256[HVU_SHA256_SIZE];
  char manifest_url[HVU_URL_SIZE]; /* absolute https:// URLs */
  char signature_url[HVU_URL_SIZE];
  char image_url[HVU_URL_SIZE];
  char notes_url[HVU_URL_SIZE]; /* or "" */
  int64_t feed_serial;          /* the accepted feed's serial and expiry (seconds since
                                   the Unix epoch), offer or not */
  int64_t feed_expires;
  /* Added later: the patch the feed lists from the installed version to this release, or
     delta_from "" when there is none (pass the offer itself to hvu_download_update as its
     request's `offer`). */
  char delta_from[HVU_VERSION_SIZE];
  char delta_url[HVU_URL_SIZE]; /* absolute https:// URL */
  int64_t delta_bytes;
  char delta_sha256[HVU_SHA256_SIZE];
} hvu_offer;

/*
 * Fetches the feed and its detached signature from every mirror, in turn, each within its
 * share of the deadline (the time left divided among the mirrors not yet asked). Of the
 * feeds believed (signed with the key the bootstrap is built with, or by a feed key that the
 * feed's delegation names, the delegation signed with that key, for this product, in force,
 * living no longer than max_delegation_lifetime_days and with a delegation serial not lower
 * than the one kept here; for this product, read strictly, living no longer than
 * max_feed_lifetime_days, not past its expiry) the one of the newest delegation, then of the
 * highest serial, is used, if that serial is not lower than the highest accepted in this
 * data directory (nor equal to it with other content; a newer delegation starts the serial
 * afresh). Every release's URLs are checked
 * before the serial is kept; a release whose URLs break the rule is never offered. It keeps that serial and a digest of
 * the feed in DATA/updates/feed-state.json, and the install's random identifier in
 * DATA/updates/install-id; it writes nothing else. Then it chooses the newest release on
 * `channel` that is newer than the installed version, not pulled, supported by
 * `os_version`, not the version the failure record names, and inside its rollout: the
 * install's bucket for a release is the first 8 bytes of SHA-256 of "INSTALL_ID:VERSION"
 * as a big-endian number modulo 10000, inside a rollout of R per cent when it is below
 * R * 100. A critical release ignores a partial rollout; a rollout of 0 offers nothing.
 * HVU_OK with `available` 1 or 0; HVU_REFUSED for a bad
 * argument (the message names it: "missing argument: channel"), a relative data directory
 * or one reached through a link ("invalid data directory"); HVU_FAILED when no mirror gave
 * a feed that is believed (the message gives each mirror's reason, with the times when a
 * clock may be wrong), and "check canceled" once `cancel` is set.
 */
HVU_API hvu_status hvu_check(const hvu_check_request *request, hvu_offer *offer, hvu_error *error);

/* ---- Downloading an update ------------------------------------------------------ */

/* Where one copy of a release lies: the three URLs of one mirror, https:// only. */
typedef struct hvu_download_source {
  const char *manifest_url;
  const char *signature_url;
  const char *image_url;
} hvu_download_source;

typedef struct hvu_download_request {
  const char *data_directory; /* absolute: the application's data */
  const char *version;        /* the offer's version, image size and SHA-256 */
  int64_t size;
  const char *sha256;
  const hvu_download_source *sources; /* mirrors, tried in this order */
  size_t source_count;
  const char *ca_file;            /* extra CA certificates (PEM), or NULL */
  const hvu_transport *transport; /* NULL: hvu_curl_transport() */
  /* Bounds; 0 takes the default given after each. */
  int connect_timeout_ms; /* 10000 */
  int stall_timeout_ms;   /* 30000: a transfer with no byte for this long is retried */
  int attempts;           /* 6: requests for the image, all mirrors together */
  int retry_window_ms;    /* 600000: the whole call's window: no request starts after it,
                             and one in progress when it passes is ended ("download
                             window of N ms passed") */
  int retry_after_cap_ms; /* 60000: the longest wait a server's Retry-After may ask */
  /* Called as image bytes arrive, on the calling thread; may be NULL. */
  void (*progress)(void *context, int64_t bytes, int64_t total);
  void *progress_context;
  const volatile int *cancel; /* set non-zero from any thread to stop; may be NULL */
  /* Added later; all NULL or 0: the full image only. A patch (the offer's delta) rebuilds
     the image from the kept base of the installed version (see hvu_create_job_from_download)
     and is used when that base passes its digest and the patch is under the margin. */
  const char *delta_from;             /* the version the patch applies to (the installed one) */
  const char *const *delta_urls;      /* one https:// URL per source, in the sources' order;
                                         NULL entries: that mirror has no patch */
  int64_t delta_bytes;                /* the patch's size and SHA-256, as the feed lists them */
  const char *delta_sha256;
  int delta_max_percent;              /* 50: the patch is used only when under this share of
                                         the image's size; 1 to 100 */
  /* Added later: the check's offer, as hvu_check filled it, or NULL. When set, the release
     (version, size, sha256) and the patch (delta_*) are taken from it: those members may be
     left NULL and 0, and any that is set must be the offer's ("the request and its offer
     name different releases"). `sources` may then be NULL (source_count 0): the offer's
     manifest, signature and image URLs are the one source. The offer's patch URL serves
     the source whose image URL is the offer's; delta_urls, when given, takes its place.
     delta_max_percent applies as without an offer. */
  const hvu_offer *offer;
} hvu_download_request;

typedef struct hvu_download {
  char directory[HVU_PATH_SIZE]; /* DATA/updates/downloads/VERSION-SHA256 */
  char version[HVU_VERSION_SIZE];
  char sha256[HVU_SHA256_SIZE];
  int64_t size;
  int64_t resumed_from; /* bytes of an earlier try kept and continued; 0 if none, or if
                           the server answered with the whole image and they were
                           thrown away */
  int64_t received;     /* image bytes received by this call (a restart included) */
  int attempts;         /* image requests this call made */
  int canceled;         /* 1: stopped by the cancel flag; the partial file is kept */
  /* Added later. */
  int delta_used;        /* 1: the image was rebuilt from the patch and verified */
  int64_t delta_bytes;   /* the patch's size when it was used */
  int64_t delta_received; /* patch bytes received by this call */
  char delta_reason[HVU_MESSAGE_SIZE]; /* why no patch was used ("the request names no
                                          delta", "the offer lists no delta", "no kept base of
                                          1.1.0", "patch digest mismatch: ...", ...); "" when
                                          one was */
} hvu_download;

/*
 * Downloads one release into a directory of its own under DATA/updates/downloads, private
 * to the user, locked against a second download of the same release while it runs (it is
 * locked before it has its name, so no clear ever finds it unlocked). The data directory
 * must be absolute, exist and be reached through no symbolic link ("invalid data
 * directory", as hvu_create_job). Downloads of other releases that no call holds are
 * removed first. The manifest and its signature (at most 65536 and 128 bytes) come first,
 * verified with the key the bootstrap is built with; their version, image size and
 * SHA-256 must be the request's, or nothing of the image is fetched. A mirror whose pair
 * does not verify or names another release is not asked again; the next is; the call is
 * refused only when every mirror's pair was, with each mirror's reason. Then the image,
 * with "Accept-Encoding: identity", cut off at its size. Each answer is checked (status,
 * Content-Length, Content-Encoding, Content-Range) before it changes anything: one that
 * is refused leaves the partial file and its validator as they were. A partial file left
 * by an earlier call is continued with a range request tied to the first response's
 * strong ETag, or else its Last-Modified date; only a well-formed validator of at most
 * 1024 bytes is kept and sent, and one that cannot be read back means starting from zero.
 * A 206 is taken only with the Content-Range asked ("bytes N-LAST/SIZE", or with an
 * asterisk for the total); a mirror whose range answer is refused is asked for the whole
 * image from then on, and only a 200 of the signed length replaces the partial file. A partial file
 * as long as the image is hashed, not asked for again. The partial file is
 * never written through a link: anything there that is not a regular file linked once is
 * replaced by a new file. It is appended to, and the digest is of the bytes read back from
 * it: a file cut by another process meanwhile fails the call and is removed. Failures of
 * the network are retried with exponential backoff and jitter, a server's Retry-After
 * honoured up to the cap, mirrors in order, within the window. Each request has a share of
 * what is left of the window (divided among the mirrors not yet asked in the round) and a
 * minimum rate of 1024 bytes a second over the stall window, so a mirror that trickles
 * cannot spend the others' time. On success the image is
 * flushed and renamed to its final name and the download is recorded as complete;
 * `download` describes it (also on failure, as far as known). A download found complete
 * is hashed again and returned at once when it still holds the signed bytes, downloaded
 * anew when not. A digest mismatch removes the partial file; a file of one mirror's bytes
 * drops that mirror for the call, one of several mirrors' bytes drops none and starts
 * again with no mirror continuing another's; with no mirror left the error names both
 * digests. A
 * cancel returns HVU_FAILED with "download canceled" and keeps the partial file.
 * With a patch in the request, after the manifest: when the installed version's kept base
 * is a regular file of its record's size (opened without blocking) and the patch is under
 * the margin, the patch is fetched by the same rules as the image (answer checks, cap at
 * its listed size, resume, validators, retries, mirrors and their shares, blame on a
 * digest mismatch, progress as patch bytes against its size, cancel) within a quarter of
 * what is left of the window, must match the listed SHA-256, is applied against the base
 * into a result file of its own, and the result must match the signed SHA-256 before the
 * download is recorded complete (a base that yields another image is removed); any failure
 * other than a cancel falls back to the full image in the same call, in the rest of the
 * window, with the reason in `delta_reason`.
 * HVU_BUSY, at once, while another download of this release runs ("another download of
 * this update is in progress"). Argument faults and a mismatch with the signed manifest
 * are HVU_REFUSED. Server text in messages is escaped (control bytes and invalid UTF-8 as
 * \xHH).
 */
HVU_API hvu_status hvu_download_update(const hvu_download_request *request, hvu_download *download,
                                       hvu_error *error);

/*
 * Turns a complete download into a job: checks the record hvu_download_update wrote after
 * verification (its manifest must verify again and name the recorded size and SHA-256,
 * the image, read whole, must hash to that SHA-256), then hvu_create_job with its three
 * files for `app`. Just before, it keeps the verified image as the base of the next patch,
 * DATA/updates/base/VERSION.dmg (a hard link where the file system allows, else a copy)
 * with VERSION.record (its version, size and SHA-256), unless DATA/updates/no-kept-base
 * exists; a base that cannot be kept does not fail the hand-over, and a job that cannot be
 * made takes its base away again. hvu_clear_ended_jobs removes the bases of every version
 * but the installed one. Afterwards it removes the download directories under
 * DATA/updates/downloads that no download holds locked, the one handed over included.
 * Anything not complete is refused (HVU_REFUSED) and left in place; a download still
 * running gives HVU_BUSY.
 */
HVU_API hvu_status hvu_create_job_from_download(const char *data_directory, const char *app,
                                                const char *download_directory, hvu_job *job,
                                                hvu_error *error);

#ifdef __cplusplus
}
#endif

#endif /* HVU_UPDATE_FETCH_H */
