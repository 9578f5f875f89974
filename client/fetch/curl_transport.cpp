// The transport the library ships, on libcurl: the C face of curlGet.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "curl_get.h"
#include "holvirac/update_fetch.h"

namespace {

// Copies as much of the message as fits, keeping one byte for the terminating NUL; with a null
// error only the status is returned.
hvu_status fail(hvu_error* error, hvu_status status, std::string_view message) {
  if (error != nullptr) {
    const std::size_t length = std::min(message.size(), sizeof error->message - 1);
    std::memcpy(error->message, message.data(), length);
    error->message[length] = '\0';
  }
  return status;
}

hvu_status curlTransportGet(void*, const hvu_http_request* request, hvu_http_sink* sink,
                            hvu_error* error) {
  if (request == nullptr || request->url == nullptr || sink == nullptr)
    return fail(error, HVU_REFUSED, "missing argument");
  if (request->connect_timeout_ms <= 0 || request->stall_timeout_ms <= 0)
    return fail(error, HVU_REFUSED, "connect_timeout_ms and stall_timeout_ms must be positive");
  // Every exception from curlGet becomes HVU_FAILED with a fixed message, so none leaves through
  // the C function pointer.
  try {
    bootstrap::Status got = fetch::curlGet(*request, *sink);
    if (!got) return fail(error, HVU_FAILED, got.error().message);
  } catch (const std::bad_alloc&) {
    return fail(error, HVU_FAILED, "out of memory");
  } catch (...) {
    return fail(error, HVU_FAILED, "internal error");
  }
  // Success also goes through fail, leaving an empty message in error.
  return fail(error, HVU_OK, "");
}

}  // namespace

extern "C" hvu_transport hvu_curl_transport(void) {
  // curlTransportGet ignores its first argument, so the context is null.
  return hvu_transport{nullptr, curlTransportGet};
}
