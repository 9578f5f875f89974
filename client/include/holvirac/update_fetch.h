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

#ifdef __cplusplus
}
#endif

#endif /* HVU_UPDATE_FETCH_H */
