// The transport the library ships, on libcurl.
#include <cstring>

#include "holvirac/update_fetch.h"

namespace {

hvu_status notYet(void*, const hvu_http_request*, hvu_http_sink*, hvu_error* error) {
  if (error != nullptr) std::strcpy(error->message, "transport not built yet");
  return HVU_FAILED;
}

}  // namespace

extern "C" hvu_transport hvu_curl_transport(void) { return hvu_transport{nullptr, notYet}; }
