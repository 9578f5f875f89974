// The one error type of the bootstrap: a message text and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bootstrap {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

// A plain error with exactly this text.
[[nodiscard]] Error makeError(std::string message);

// Fails a Status or Result with exactly this text: `return failWith("update canceled");`.
[[nodiscard]] inline std::unexpected<Error> failWith(std::string message) {
  return std::unexpected(makeError(std::move(message)));
}

// An error whose text is `before` + inner's text + `after`, keeping `inner` as its cause.
// Written this way (not by substituting "%w" in a format) so that no text can inject a verb.
[[nodiscard]] Error wrapError(std::string before, Error inner, std::string after = "");

// The system's lower-case reason for an errno value ("no such file or directory").
[[nodiscard]] std::string errnoText(int err);

// "OP PATH: REASON", the text of a failed file operation.
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int err);

// "rename OLD NEW: REASON".
[[nodiscard]] Error renameError(std::string_view oldPath, std::string_view newPath, int err);

}  // namespace bootstrap

// Returns the error of a failed Status/Result expression from the enclosing routine.
#define RETURN_IF_ERROR(expr)                                         \
  do {                                                                \
    if (auto returnIfErrorResult = (expr); !returnIfErrorResult)      \
      return std::unexpected(std::move(returnIfErrorResult.error())); \
  } while (0)
