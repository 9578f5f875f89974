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
  int stall_timeout_ms;             /* abort when no byte arrives for this long; > 0 */
  const volatile int *cancel;       /* abort soon after *cancel becomes non-zero; may be NULL.
                                       Read with an atomic load: another thread sets it with
                                       an atomic store (C11 atomic_store_explicit through an
                                       _Atomic alias, __atomic_store_n, std::atomic_ref). */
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
 * One GET. Follows at most 5 redirects, each to https:// only, checks certificates
 * always, asks for no content encoding unless a request header says otherwise (the
 * shipped transport then decodes what it asked for, so the sink sees decoded bytes).
 * Returns HVU_OK when a whole response was delivered (whatever its status code),
 * HVU_FAILED with a message "GET URL: REASON" when the transfer failed, stalled or was
 * canceled, or the sink's message when the sink stopped it, HVU_REFUSED for a missing
 * argument or a timeout that is not positive.
 */
typedef struct hvu_transport {
  void *context;
  hvu_status (*get)(void *context, const hvu_http_request *request, hvu_http_sink *sink,
                    hvu_error *error);
} hvu_transport;

/* The transport the library ships, on libcurl. It keeps no state. */
HVU_API hvu_transport hvu_curl_transport(void);

/* ---- The check ------------------------------------------------------------------ */

#define HVU_URL_SIZE 4096 /* longer URLs in a feed are refused */
#define HVU_SHA256_SIZE 65

typedef struct hvu_check_request {
  const char *const *feed_urls; /* https:// URLs of one feed on its mirrors, tried in turn */
  size_t feed_url_count;
  const char *const *signature_urls; /* NULL, or one per feed URL; NULL entries mean the feed
                                        URL followed by ".sig" */
  const char *ca_file;               /* extra CA certificates (PEM), or NULL */
  const char *channel;               /* "stable", "beta", ... as the feed names them */
  const char *data_directory;        /* absolute: the application's data directory */
  const char *installed_version;     /* MAJOR.MINOR.PATCH of the running application */
  const char *os_version;            /* this macOS version ("13.4"); NULL: minimums unchecked */
  const hvu_transport *transport;    /* NULL: hvu_curl_transport() */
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
} hvu_offer;

/*
 * Fetches the feed and its detached signature from each mirror in turn until one is
 * believed: signed with the key the bootstrap is built with, for this product, not past
 * its expiry, and with a serial not lower than the highest accepted in this data
 * directory (nor equal to it with other content). It keeps that serial and a digest of
 * the feed in DATA/updates/feed-state.json, and the install's random identifier in
 * DATA/updates/install-id; it writes nothing else. Then it chooses the newest release on
 * `channel` that is newer than the installed version, not pulled, supported by
 * `os_version`, not the version the failure record names, and inside its rollout (see
 * the README for the bucket rule; a critical release ignores a partial rollout, a
 * rollout of 0 offers nothing). HVU_OK with `available` 1 or 0; HVU_REFUSED for a bad
 * argument; HVU_FAILED when no mirror gave a feed that is believed (the message gives
 * each mirror's reason, with the times when a clock may be wrong).
 */
HVU_API hvu_status hvu_check(const hvu_check_request *request, hvu_offer *offer, hvu_error *error);

#ifdef __cplusplus
}
#endif

#endif /* HVU_UPDATE_FETCH_H */
