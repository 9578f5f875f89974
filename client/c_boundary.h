// The helpers of the C interface: texts copied into the caller's fixed fields, a status
// with its message, and no exception let through into C. Inline, because the core library
// and the network half each compile their own C interface and export none of it.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "holvirac/update_client.h"

namespace client {

// Copies `text` into a zero-terminated field of `size` bytes, cut at a UTF-8 character
// boundary when it does not fit.
inline void copyText(char* field, std::size_t size, std::string_view text) {
  std::size_t length = text.size();
  if (length >= size) {
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

template <std::size_t N>
void copyText(char (&field)[N], std::string_view text) {
  copyText(field, N, text);
}

// Returns `status`, with `message` in `error` when the caller gave one.
inline hvu_status fail(hvu_error* error, hvu_status status, std::string_view message) {
  if (error != nullptr) copyText(error->message, message);
  return status;
}

inline hvu_status succeed(hvu_error* error) {
  if (error != nullptr) error->message[0] = '\0';
  return HVU_OK;
}

// Runs `body`, turning an allocation failure (the only exception the standard library
// throws here) into a status: none may cross into C.
template <typename Body>
hvu_status guarded(hvu_error* error, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(error, HVU_FAILED, "out of memory");
  } catch (...) {
    return fail(error, HVU_FAILED, "internal error");
  }
}

}  // namespace client
