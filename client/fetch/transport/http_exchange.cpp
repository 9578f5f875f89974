#include "transport/http_exchange.h"

#include <algorithm>
#include <climits>

#include "c_boundary.h"
#include "primitives/json.h"
#include "primitives/printable.h"
#include "transport/response_headers.h"

namespace client {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The request's time limit when the operation has a deadline: 0 (none) without one,
// nothing when it has passed.
std::optional<int> timeLimitMs(const httpOptions& options) {
  if (!options.deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *options.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
}

void setSinkError(hvu_http_sink& sink, const std::string& message) {
  copyText(sink.error.message, message);
}

struct smallState {
  const std::string* url;
  std::string_view what;
  std::int64_t cap;
  smallBody* into;
  hvu_http_sink* sink;
};

int smallResponse(void* context, long status, const hvu_http_header* headers, std::size_t count) {
  auto& state = *static_cast<smallState*>(context);
  state.into->status = status;
  if (auto retry = headerValue(headers, count, "Retry-After")) state.into->retryAfter = *retry;
  if (status == 200) return 0;
  setSinkError(*state.sink, std::string(state.what) + ": HTTP " + std::to_string(status) +
                                " from " + bootstrap::printable(*state.url));
  return 1;
}

int smallPiece(void* context, const void* bytes, std::size_t size) {
  auto& state = *static_cast<smallState*>(context);
  if (static_cast<std::int64_t>(state.into->bytes.size() + size) > state.cap) {
    setSinkError(*state.sink, std::string(state.what) + ": more than " + std::to_string(state.cap) +
                                  " bytes from " + bootstrap::printable(*state.url));
    return 1;
  }
  state.into->bytes.append(static_cast<const char*>(bytes), size);
  return 0;
}

}  // namespace

std::string shownMessage(std::string_view text) {
  const bool controls = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // C1 controls are valid UTF-8 (0xc2 0x80 to 0xc2 0x9f), and act on some terminals as
  // escape sequences do.
  bool c1 = false;
  for (std::size_t at = text.find('\xc2'); at != std::string_view::npos && !c1;
       at = text.find('\xc2', at + 1))
    c1 = at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xa0 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80;
  return controls || c1 || !bootstrap::validUtf8(text) ? bootstrap::printable(text)
                                                       : std::string(text);
}

std::optional<std::string_view> headerValue(const hvu_http_header* headers, std::size_t count,
                                            std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i].name != nullptr && headers[i].value != nullptr &&
        sameLetters(fetch::headerTrimmed(headers[i].name), name))
      return fetch::headerTrimmed(headers[i].value);
  }
  return std::nullopt;
}

bootstrap::Status httpGet(const httpOptions& options, const std::string& url,
                          const std::vector<std::string>& headers, hvu_http_sink& sink,
                          std::string_view what) {
  const std::string head = std::string(what) + ": ";
  const std::optional<int> limitMs = timeLimitMs(options);
  if (!limitMs)
    return bootstrap::failWith(head + "GET " + bootstrap::printable(url) +
                               ": deadline passed before the request");
  std::vector<const char*> lines;
  for (const std::string& header : headers) lines.push_back(header.c_str());
  lines.push_back(nullptr);
  hvu_http_request request{};
  request.url = url.c_str();
  request.headers = lines.data();
  request.ca_file = options.caFile.empty() ? nullptr : options.caFile.c_str();
  request.connect_timeout_ms = options.connectTimeoutMs;
  request.stall_timeout_ms = options.stallTimeoutMs;
  request.cancel = options.cancel;
  request.total_timeout_ms = *limitMs;
  request.min_rate_bytes_per_second = options.minRateBytesPerSecond;
  sink.error.message[0] = '\0';
  hvu_error error{};
  if (options.transport.get(options.transport.context, &request, &sink, &error) == HVU_OK)
    return {};
  if (sink.error.message[0] != '\0') return bootstrap::failWith(shownMessage(sink.error.message));
  if (error.message[0] != '\0') return bootstrap::failWith(head + shownMessage(error.message));
  return bootstrap::failWith(head + "GET " + bootstrap::printable(url) + " failed");
}

bootstrap::Status fetchedSmall(const httpOptions& options, const std::string& url, std::int64_t cap,
                               std::string_view what, smallBody& into) {
  into = smallBody{};
  hvu_http_sink sink{};
  smallState state{&url, what, cap, &into, &sink};
  sink.context = &state;
  sink.on_response = smallResponse;
  sink.on_body = smallPiece;
  RETURN_IF_ERROR(httpGet(options, url, {}, sink, what));
  // A transport that delivers no answer at all has nothing to keep.
  if (into.status != 200)
    return bootstrap::failWith(std::string(what) + ": no answer from " + bootstrap::printable(url));
  return {};
}

}  // namespace client
