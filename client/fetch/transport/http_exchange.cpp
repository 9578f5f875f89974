#include "transport/http_exchange.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "c_boundary.h"
#include "primitives/json.h"
#include "primitives/printable.h"
#include "transport/response_headers.h"
#include "transport/retry_policy.h"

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

using clock = std::chrono::steady_clock;

// How often the watchdog looks at the cancel flag and the rate, as the shipped transport does.
constexpr std::chrono::milliseconds kWatchEvery(50);

// httpGet's own hold on one request, shared by the sink the transport is given (on the
// transport's thread) and the watchdog (on its own).
struct requestGuard {
  const httpOptions* options = nullptr;
  hvu_http_sink* inner = nullptr;         // the caller's sink
  hvu_http_sink* outer = nullptr;         // the sink the transport is given
  int limitMs = 0;                        // the time limit given to the transport, for the message
  volatile int stop = 0;                  // the transport's cancel flag
  std::atomic<bool> innerStopped{false};  // a callback of the caller's sink stopped it
  std::atomic<bool> refused{false};       // a piece was refused for a bound of httpGet's
  std::atomic<std::int64_t> bodyBytes{0};
  std::atomic<clock::rep> respondedAt{0};  // when the response arrived; 0: not yet
  std::mutex mutex;                        // guards the two below
  std::condition_variable changed;
  bool finished = false;  // the transport has returned
  std::string broken;     // the first bound of httpGet's found broken
};

std::string deadlineText(const requestGuard& guard) {
  return "deadline of " + std::to_string(guard.limitMs) + " ms passed";
}

// Notes `why` as the bound broken unless one was already, and stops the transport.
void breakBound(requestGuard& guard, std::string why) {
  {
    std::lock_guard lock(guard.mutex);
    if (guard.broken.empty()) guard.broken = std::move(why);
  }
  __atomic_store_n(&guard.stop, 1, __ATOMIC_RELEASE);
}

// Whether a piece of the answer may still be taken: not once a bound is broken, the
// deadline has passed or the caller has canceled.
bool pieceAllowed(requestGuard& guard) {
  const httpOptions& options = *guard.options;
  if (options.deadline && clock::now() >= *options.deadline) {
    breakBound(guard, deadlineText(guard));
  } else if (cancelRequested(options.cancel)) {
    breakBound(guard, "canceled");
  } else if (__atomic_load_n(&guard.stop, __ATOMIC_ACQUIRE) == 0) {
    return true;
  }
  guard.refused = true;
  return false;
}

// The caller's sink stopped the transfer: the transport is given its message, as the
// transport would have had it from that sink.
int stoppedByCaller(requestGuard& guard) {
  guard.innerStopped = true;
  guard.outer->error = guard.inner->error;
  return 1;
}

int guardedResponse(void* context, long status, const hvu_http_header* headers, std::size_t count) {
  auto& guard = *static_cast<requestGuard*>(context);
  if (!pieceAllowed(guard)) return 1;
  guard.respondedAt = clock::now().time_since_epoch().count();
  if (guard.inner->on_response == nullptr ||
      guard.inner->on_response(guard.inner->context, status, headers, count) == 0)
    return 0;
  return stoppedByCaller(guard);
}

int guardedBody(void* context, const void* bytes, std::size_t size) {
  auto& guard = *static_cast<requestGuard*>(context);
  if (!pieceAllowed(guard)) return 1;
  guard.bodyBytes += static_cast<std::int64_t>(size);
  if (guard.inner->on_body == nullptr ||
      guard.inner->on_body(guard.inner->context, bytes, size) == 0)
    return 0;
  return stoppedByCaller(guard);
}

// The rate rule over windows of stallTimeoutMs from the response on, as the watchdog sees it.
struct rateWindow {
  clock::time_point start{};
  std::int64_t bytes = 0;
  bool begun = false;
};

// The bound the watchdog finds broken at `now`, or "".
std::string watchedBound(requestGuard& guard, rateWindow& window, clock::time_point now) {
  const httpOptions& options = *guard.options;
  if (options.deadline && now >= *options.deadline) return deadlineText(guard);
  const clock::rep responded = guard.respondedAt;
  if (options.minRateBytesPerSecond <= 0 || responded == 0) return "";
  if (!window.begun) window = {clock::time_point(clock::duration(responded)), 0, true};
  const std::chrono::milliseconds length(options.stallTimeoutMs);
  if (now - window.start < length) return "";
  const std::int64_t received = guard.bodyBytes;
  if ((received - window.bytes) * 1000 <
      std::int64_t{options.minRateBytesPerSecond} * options.stallTimeoutMs)
    return "less than " + std::to_string(options.minRateBytesPerSecond) + " bytes a second for " +
           std::to_string(options.stallTimeoutMs) + " ms";
  window = {now, received, true};
  return "";
}

// Stops the transport, through its cancel flag, once a bound breaks or the caller cancels;
// returns when the transport has returned or the flag is set.
void watch(requestGuard& guard) {
  rateWindow window;
  std::unique_lock lock(guard.mutex);
  while (!guard.finished) {
    const clock::time_point now = clock::now();
    lock.unlock();
    const std::string why = watchedBound(guard, window, now);
    const bool canceled = cancelRequested(guard.options->cancel);
    lock.lock();
    if (!why.empty() && guard.broken.empty()) guard.broken = why;
    if (!why.empty() || canceled) {
      __atomic_store_n(&guard.stop, 1, __ATOMIC_RELEASE);
      return;
    }
    clock::time_point next = now + kWatchEvery;
    if (guard.options->deadline && *guard.options->deadline < next) next = *guard.options->deadline;
    guard.changed.wait_until(lock, next, [&] { return guard.finished; });
  }
}

// Runs the transport's GET with the watchdog beside it. Without a thread to be had, the
// pieces of the answer are still refused past the deadline or a cancel.
hvu_status guardedGet(const httpOptions& options, const hvu_http_request& request,
                      requestGuard& guard, hvu_error& error) {
  hvu_http_sink outer{};
  outer.context = &guard;
  outer.on_response = guardedResponse;
  outer.on_body = guardedBody;
  guard.outer = &outer;
  std::thread watchdog;
  if (options.deadline || options.minRateBytesPerSecond > 0 || options.cancel != nullptr) {
    try {
      watchdog = std::thread(watch, std::ref(guard));
    } catch (const std::system_error&) {
      // No thread: the transport's own bounds and the refused pieces still hold.
    }
  }
  const hvu_status status =
      options.transport.get(options.transport.context, &request, &outer, &error);
  {
    std::lock_guard lock(guard.mutex);
    guard.finished = true;
  }
  guard.changed.notify_all();
  if (watchdog.joinable()) watchdog.join();
  return status;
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
  const std::string head = what.empty() ? std::string() : std::string(what) + ": ";
  const std::optional<int> limitMs = timeLimitMs(options);
  if (!limitMs)
    return bootstrap::failWith(head + "GET " + bootstrap::printable(url) +
                               ": deadline passed before the request");
  std::vector<const char*> lines;
  for (const std::string& header : headers) lines.push_back(header.c_str());
  lines.push_back(nullptr);
  requestGuard guard;
  guard.options = &options;
  guard.inner = &sink;
  guard.limitMs = *limitMs;
  hvu_http_request request{};
  request.url = url.c_str();
  request.headers = lines.data();
  request.ca_file = options.caFile.empty() ? nullptr : options.caFile.c_str();
  request.connect_timeout_ms = options.connectTimeoutMs;
  request.stall_timeout_ms = options.stallTimeoutMs;
  request.cancel = &guard.stop;
  request.total_timeout_ms = *limitMs;
  request.min_rate_bytes_per_second = options.minRateBytesPerSecond;
  sink.error.message[0] = '\0';
  hvu_error error{};
  const hvu_status status = guardedGet(options, request, guard, error);
  if (guard.innerStopped && sink.error.message[0] != '\0')
    return bootstrap::failWith(shownMessage(sink.error.message));
  // A bound of httpGet's stopped it, whatever the transport says of its end.
  if (!guard.broken.empty() && (guard.refused || status != HVU_OK))
    return bootstrap::failWith(head + "GET " + bootstrap::printable(url) + ": " + guard.broken);
  if (status == HVU_OK) return {};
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
