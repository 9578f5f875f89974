#include "download/file_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "c_boundary.h"
#include "download/digest_pipeline.h"
#include "download/digest_state.h"
#include "primitives/hex.h"
#include "primitives/printable.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::printable;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;
using clock = std::chrono::steady_clock;

// The most of a validator that is kept or sent.
constexpr std::size_t kValidatorCap = 1024;

// Who put bytes into the partial file: a mirror's index, or an earlier call.
constexpr std::size_t kEarlierCall = static_cast<std::size_t>(-1);

}  // namespace

// A strong entity-tag: a quoted run of the characters an entity-tag may hold (no blank, no
// control byte, no quote, nothing above ASCII), of bounded length.
bool strongEntityTag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > kValidatorCap || tag.front() != '"' || tag.back() != '"')
    return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == '"' || byte > 0x7e) return false;
  }
  return true;
}

// An HTTP date in its one preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", that reads
// back as itself.
bool httpDate(std::string_view date) {
  if (date.size() != 29) return false;
  const std::string text(date);
  struct tm fields {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return false;
  char shown[32];
  return std::strftime(shown, sizeof shown, "%a, %d %b %Y %H:%M:%S GMT", &fields) == 29 &&
         text == shown;
}

bool validValidator(std::string_view value) { return strongEntityTag(value) || httpDate(value); }

clock::time_point shareEnd(clock::time_point end, int numerator, int denominator) {
  const clock::time_point now = clock::now();
  if (end <= now) return end;
  return now + (end - now) * numerator / denominator;
}

namespace {

// The partial file. Arriving bytes gather in a piece of the digest pipeline, whose thread
// writes each full piece to the file and hashes it.
struct partialFile {
  const downloadPlace* place = nullptr;
  const fetchTarget* target = nullptr;
  std::string path;
  scopedFd fd;
  std::unique_ptr<digestPipeline> hashing;  // after `fd`: it uses `fd` until joined
  std::int64_t written = 0;                 // bytes in the file or handed over to be written
  std::size_t buffered = 0;                 // bytes in the piece being filled
  std::vector<std::size_t> servedBy;        // whose bytes the file holds, in order

  std::int64_t held() const { return written + static_cast<std::int64_t>(buffered); }
  std::int64_t size() const { return target->size; }
};

// The validator kept with the partial file. One that cannot be read, or does not read as a
// validator, is no validator: the partial file is then not continued.
std::optional<std::string> keptValidatorOf(const downloadPlace& place, std::string_view name) {
  auto kept = readFileIn(place, name, static_cast<std::int64_t>(kValidatorCap));
  if (!kept || !*kept || !validValidator(**kept)) return std::nullopt;
  return **kept;
}

Status flushed(partialFile& file) {
  if (file.buffered == 0) return {};
  RETURN_IF_ERROR(pieceAppended(*file.hashing, file.buffered));
  file.written += static_cast<std::int64_t>(file.buffered);
  file.buffered = 0;
  return {};
}

Status restartedFromZero(partialFile& file) {
  file.buffered = 0;
  file.written = 0;
  file.servedBy.clear();
  // The hashing thread lets go of the kept bytes before they are cut off.
  RETURN_IF_ERROR(digestRestarted(*file.hashing, 0));
  if (::ftruncate(file.fd.fd, 0) != 0)
    return std::unexpected(systemError("truncate", file.path, errno));
  return removeFileIn(*file.place, file.target->validatorName);
}

// Opens the partial file afresh: an existing one is used only when it is a regular file
// linked once (no write ever goes through a link into a file elsewhere); anything else
// there (a link, a FIFO, a directory, an entry that cannot be opened) is removed and the
// file made anew, O_EXCL. Never blocks in the open. Appends only, so that a file cut by
// another process meanwhile is noticed at the next write.
Result<scopedFd> partialOpened(const downloadPlace& place, const fetchTarget& target,
                               const std::string& path) {
  const std::string name(target.partialName);
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  scopedFd fd(::openat(place.fd.fd, name.c_str(), flags));
  if (fd.valid()) {
    struct stat info;
    if (::fstat(fd.fd, &info) != 0) return std::unexpected(systemError("fstat", path, errno));
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) return fd;
    fd.reset();
  }
  RETURN_IF_ERROR(removeFileIn(place, target.partialName));
  RETURN_IF_ERROR(removeFileIn(place, target.validatorName));
  fd = scopedFd(::openat(place.fd.fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  return fd;
}

// Opens the partial file and starts its digest. Bytes an earlier call left are kept when
// they can be continued (a validator to tie the range to) or are already all there, and are
// hashed on the pipeline's thread while the rest is asked for and arrives; any other partial
// file starts again from zero.
Result<partialFile> openedPartial(const downloadPlace& place, const fetchTarget& target) {
  partialFile file;
  file.place = &place;
  file.target = &target;
  file.path = place.directory + "/" + std::string(target.partialName);
  auto fd = partialOpened(place, target, file.path);
  if (!fd) return std::unexpected(fd.error());
  file.fd = std::move(*fd);
  struct stat info;
  if (::fstat(file.fd.fd, &info) != 0)
    return std::unexpected(systemError("fstat", file.path, errno));
  const bool validator = keptValidatorOf(place, target.validatorName).has_value();
  const bool resumable = (validator && info.st_size < target.size) || info.st_size == target.size;
  const std::int64_t kept = resumable ? info.st_size : 0;
  // The digest of the kept bytes where the call that left them kept its state: only the
  // bytes after those are hashed again. The state is taken (and removed) whatever is kept.
  auto resumed = keptDigestTaken(place, target.digestName, file.fd.fd);
  auto hashing = digestPipelineStarted(file.fd.fd, file.path, kept,
                                       kept > 0 ? std::move(resumed) : std::nullopt);
  if (!hashing) return std::unexpected(hashing.error());
  file.hashing = std::move(*hashing);
  if (kept == 0) {
    RETURN_IF_ERROR(restartedFromZero(file));
    return file;
  }
  file.written = kept;
  file.servedBy.push_back(kEarlierCall);
  return file;
}

// What the fetch knows across its requests.
struct fetchState {
  const fetchTarget* target = nullptr;
  const fetchBounds* bounds = nullptr;
  fetchCounts* counts = nullptr;
  partialFile* file = nullptr;
  std::vector<bool> noRanges;  // per mirror: a range answer of it was refused
  bool oneSource = false;      // no mirror continues bytes another one served
};

// One request and what came of it.
struct exchange {
  fetchState* state = nullptr;
  const std::string* url = nullptr;
  hvu_http_sink* sink = nullptr;
  std::size_t source = 0;
  std::int64_t rangeFrom = 0;  // 0: the whole file was asked for
  clock::time_point end;       // this mirror's share of the time
  std::string expired;         // what to say when it is over
  bool wrongRange = false;
  std::string retryAfter;
  std::optional<Error> local;  // a failure of this machine's files, not the server
};

int stop(exchange& x, const std::string& message) {
  copyText(x.sink->error.message, message);
  return 1;
}

int stopLocal(exchange& x, Error error) {
  const std::string message = error.message;
  x.local = std::move(error);
  return stop(x, message);
}

// A transport that keeps neither the deadline nor the cancel flag is still stopped at the
// next piece of the answer.
int outOfTime(exchange& x) {
  if (cancelRequested(x.state->bounds->http.cancel)) return stop(x, downloadCanceled);
  if (clock::now() >= x.end) return stop(x, x.expired);
  return 0;
}

// The validator a later range request is tied to: a strong ETag, else the date; only one
// that is well formed and short, since it is sent again, to whichever mirror serves the rest.
Status keptValidator(const partialFile& file, const hvu_http_header* headers, std::size_t count) {
  const std::string_view name = file.target->validatorName;
  auto etag = headerValue(headers, count, "ETag");
  if (etag && strongEntityTag(*etag)) return writeFileIn(*file.place, name, *etag);
  auto date = headerValue(headers, count, "Last-Modified");
  if (date && httpDate(*date)) return writeFileIn(*file.place, name, *date);
  return removeFileIn(*file.place, name);
}

// A 206's Content-Range: exactly the range asked, with the size as its total or "*".
bool askedRange(std::optional<std::string_view> range, std::int64_t from, std::int64_t size) {
  if (!range || from == 0) return false;
  const std::string head = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/";
  return range->starts_with(head) &&
         (range->substr(head.size()) == std::to_string(size) || range->substr(head.size()) == "*");
}

// Whether the answer is the file, or the rest of it, that was asked for. Everything is
// compared before anything is changed: a refused answer leaves the partial file and its
// validator as they were.
int onResponse(void* context, long status, const hvu_http_header* headers, std::size_t count) {
  auto& x = *static_cast<exchange*>(context);
  partialFile& file = *x.state->file;
  const fetchTarget& target = *x.state->target;
  const std::string label(target.label);
  if (auto retry = headerValue(headers, count, "Retry-After")) x.retryAfter = *retry;
  if (int stopped = outOfTime(x)) return stopped;
  const std::string from = " from " + printable(*x.url);
  if (auto encoding = headerValue(headers, count, "Content-Encoding");
      encoding && !encoding->empty() && *encoding != "identity")
    return stop(x, label + ": Content-Encoding " + printable(*encoding) + from);
  auto length = headerValue(headers, count, "Content-Length");
  const std::int64_t size = target.size;
  if (status == 206) {
    auto range = headerValue(headers, count, "Content-Range");
    if (!askedRange(range, x.rangeFrom, size)) {
      x.wrongRange = true;
      return stop(x, label + ": Content-Range \"" + printable(range.value_or("")) + "\" where \"" +
                         "bytes " + std::to_string(x.rangeFrom) + "-" + std::to_string(size - 1) +
                         "/" + std::to_string(size) + "\" was asked" + from);
    }
    const std::string rest = std::to_string(size - x.rangeFrom);
    if (length && *length != rest) {
      x.wrongRange = true;
      return stop(x, label + ": Content-Length " + printable(*length) + " where " + rest +
                         " bytes were asked" + from);
    }
    return 0;
  }
  if (status != 200) return stop(x, label + ": HTTP " + std::to_string(status) + from);
  if (length && *length != std::to_string(size))
    return stop(x, label + ": Content-Length " + printable(*length) + " where the " +
                       std::string(target.sizeWord) + " size is " + std::to_string(size) + from);
  // Kept bytes are given up only for an answer that says it is the whole file.
  if (!length && file.held() > 0)
    return stop(x, label + ": HTTP 200 without Content-Length " +
                       (x.rangeFrom > 0 ? "answering a range" : "in place of kept bytes") + from);
  // The whole file: whatever an earlier try left is not part of this one.
  if (file.held() > 0) {
    if (auto fresh = restartedFromZero(file); !fresh) return stopLocal(x, fresh.error());
    x.state->counts->resumedFrom = 0;
  }
  if (auto kept = keptValidator(file, headers, count); !kept) return stopLocal(x, kept.error());
  return 0;
}

int onBody(void* context, const void* bytes, std::size_t size) {
  auto& x = *static_cast<exchange*>(context);
  partialFile& file = *x.state->file;
  if (int stopped = outOfTime(x)) return stopped;
  // Bytes up to the size are kept (the digest decides on them); more is refused.
  const bool over = static_cast<std::int64_t>(size) > file.size() - file.held();
  if (over) size = static_cast<std::size_t>(file.size() - file.held());
  auto* cursor = static_cast<const unsigned char*>(bytes);
  if (size > 0 && (file.servedBy.empty() || file.servedBy.back() != x.source))
    file.servedBy.push_back(x.source);
  while (size > 0) {
    const std::size_t take = std::min(kPieceBytes - file.buffered, size);
    std::memcpy(pieceToFill(*file.hashing) + file.buffered, cursor, take);
    file.buffered += take;
    cursor += take;
    size -= take;
    x.state->counts->received += static_cast<std::int64_t>(take);
    if (file.buffered == kPieceBytes) {
      if (auto written = flushed(file); !written) return stopLocal(x, written.error());
    }
  }
  if (x.state->bounds->progress) x.state->bounds->progress(file.held(), file.size());
  if (over)
    return stop(x, std::string(x.state->target->label) + ": more than the " +
                       std::string(x.state->target->sizeWord) + " " + std::to_string(file.size()) +
                       " bytes from " + printable(*x.url));
  return 0;
}

// The request lines: a range tied to the validator when the partial file may be continued
// by this mirror.
std::vector<std::string> requestLines(exchange& x) {
  fetchState& state = *x.state;
  partialFile& file = *state.file;
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  const bool ownBytes = file.servedBy.size() == 1 && file.servedBy[0] == x.source;
  if (file.held() == 0 || state.noRanges[x.source] || (state.oneSource && !ownBytes))
    return headers;
  const std::optional<std::string> validator =
      keptValidatorOf(*file.place, state.target->validatorName);
  if (!validator) return headers;
  x.rangeFrom = file.held();
  headers.push_back("Range: bytes=" + std::to_string(x.rangeFrom) + "-");
  headers.push_back("If-Range: " + *validator);
  return headers;
}

// One request to mirror `source` within its share of the time, which ends at `end`.
attemptResult attempt(fetchState& state, std::size_t source, clock::time_point end,
                      std::string expired) {
  partialFile& file = *state.file;
  const std::string& url = state.target->urls[source];
  // A partial file as long as the target is finished: its digest decides, not a request.
  if (file.held() >= file.size()) return {};
  hvu_http_sink sink{};
  exchange x{};
  x.state = &state;
  x.url = &url;
  x.sink = &sink;
  x.source = source;
  x.end = end;
  x.expired = std::move(expired);
  sink.context = &x;
  sink.on_response = onResponse;
  sink.on_body = onBody;
  const std::vector<std::string> headers = requestLines(x);
  httpOptions http = state.bounds->http;
  http.deadline = end;
  http.minRateBytesPerSecond = kMinRateBytesPerSecond;
  auto got = httpGet(http, url, headers, sink, state.target->label);
  if (auto written = flushed(file); !written && !x.local) x.local = written.error();
  if (x.local) {
    // A file that could not be written as it should (cut by another process, a full disk)
    // is no prefix of the target to continue later.
    (void)removeFileIn(*file.place, state.target->partialName);
    (void)removeFileIn(*file.place, state.target->validatorName);
    return {attemptEnd::final, *x.local, std::nullopt};
  }
  // A cancel ends the fetch even when the last bytes arrived with it.
  if (cancelRequested(http.cancel))
    return {attemptEnd::final, bootstrap::makeError(downloadCanceled), std::nullopt};
  // A mirror that answers a range with another one is asked for the whole file next.
  if (x.wrongRange) state.noRanges[source] = true;
  if (file.held() == file.size()) return {};
  if (!got) {
    // Whichever bound saw the share's end first (the transport's, httpGet's or this
    // exchange's), the message says which share it was.
    attemptResult result{attemptEnd::retryable,
                         clock::now() >= end ? bootstrap::makeError(x.expired) : got.error(),
                         std::nullopt};
    if (!x.retryAfter.empty())
      result.retryAfterMs =
          retryAfterMs(x.retryAfter, std::time(nullptr), state.bounds->retry.retryAfterCapMs);
    return result;
  }
  return {attemptEnd::retryable,
          bootstrap::makeError(std::string(state.target->label) + ": body ended at " +
                               std::to_string(file.held()) + " of " + std::to_string(file.size()) +
                               " bytes from " + printable(url)),
          std::nullopt};
}

// The rest of the file from the mirrors in `live` in turn, each within its share of what
// is left of the time.
Status fetchedRest(fetchState& state, const std::vector<std::size_t>& live) {
  if (state.file->held() >= state.file->size()) return {};
  const fetchBounds& bounds = *state.bounds;
  const clock::time_point end = *bounds.retry.windowEnd;
  auto got = retried(
      bounds.retry, live.size(), bounds.http.cancel,
      [&](std::size_t turn) {
        // A mirror that hangs or trickles cannot use the time of those after it.
        const auto left = static_cast<int>(live.size() - turn);
        if (left == 1 || clock::now() >= end) return attempt(state, live[turn], end, bounds.passed);
        const clock::time_point share = shareEnd(end, 1, left);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(share - clock::now()).count();
        return attempt(state, live[turn], share,
                       std::string(state.target->label) + ": this mirror's share (" +
                           std::to_string(ms) + " ms) of the time passed at " +
                           printable(state.target->urls[live[turn]]));
      },
      state.counts->attempts);
  if (!got) state.counts->canceled = got.error().message == downloadCanceled;
  return got;
}

// The whole file against its digest. `mismatch` tells a file that holds other bytes from a
// failure.
Result<fetchedFile> finished(partialFile& file, bool& mismatch) {
  mismatch = false;
  const fetchTarget& target = *file.target;
  auto digest = digestPipelineFinished(*file.hashing);
  if (!digest) {
    // The file could not be written or read back as it should: no prefix to continue.
    file.fd.reset();
    (void)removeFileIn(*file.place, target.partialName);
    (void)removeFileIn(*file.place, target.validatorName);
    return std::unexpected(digest.error());
  }
  const std::string received = bootstrap::hexDigest(digest->SHA);
  if (digest->Bytes != target.size || received != target.sha256) {
    file.fd.reset();
    RETURN_IF_ERROR(removeFileIn(*file.place, target.partialName));
    RETURN_IF_ERROR(removeFileIn(*file.place, target.validatorName));
    mismatch = true;
    return failWith(std::string(target.label) + " digest mismatch: " +
                    std::string(target.sizeWord) + " " + target.sha256 + ", received " + received);
  }
  // The pipeline left the file append-only; whoever takes it reads it from its start.
  if (::fcntl(file.fd.fd, F_SETFL, 0) != 0 || ::lseek(file.fd.fd, 0, SEEK_SET) != 0)
    return std::unexpected(systemError("lseek", file.path, errno));
  return fetchedFile{std::move(file.fd), file.path};
}

// Drops what a mismatch proves bad: the one mirror whose bytes the file held alone. Bytes
// of several (or of an earlier call) prove nothing of any one of them: no one is dropped,
// and from then on each mirror fills the file alone. False when nothing is left to ask.
bool blamed(fetchState& state, const std::vector<std::size_t>& servedBy,
            std::vector<std::size_t>& live) {
  if (servedBy.size() == 1 && servedBy[0] != kEarlierCall) {
    std::erase(live, servedBy[0]);
  } else {
    state.oneSource = true;
  }
  return !live.empty();
}

}  // namespace

Result<fetchedFile> fileFetched(const downloadPlace& place, const fetchTarget& target,
                                const fetchBounds& bounds, fetchCounts& counts) {
  std::vector<std::size_t> live;
  for (std::size_t source = 0; source < target.urls.size(); ++source)
    if (!target.urls[source].empty()) live.push_back(source);
  if (live.empty()) return failWith("no mirror lists the " + std::string(target.label));
  fetchState state;
  state.target = &target;
  state.bounds = &bounds;
  state.counts = &counts;
  state.noRanges.assign(target.urls.size(), false);
  for (bool first = true;; first = false) {
    auto file = openedPartial(place, target);
    if (!file) return std::unexpected(file.error());
    state.file = &*file;
    if (first) counts.resumedFrom = file->held();
    if (bounds.progress) bounds.progress(file->held(), file->size());
    if (auto rest = fetchedRest(state, live); !rest) {
      // What is left to continue keeps its digest's state beside it; a partial file that
      // was removed (a failure of this machine's files) is bound to nothing and keeps none.
      (void)digestPipelineLeft(*file->hashing, place, target.digestName);
      return std::unexpected(rest.error());
    }
    bool mismatch = false;
    auto done = finished(*file, mismatch);
    if (done || !mismatch) return done;
    // The file starts again from zero: nothing an earlier call left is continued.
    counts.resumedFrom = 0;
    if (!blamed(state, file->servedBy, live) || counts.attempts >= bounds.retry.attempts ||
        clock::now() >= *bounds.retry.windowEnd)
      return done;
    if (cancelRequested(bounds.http.cancel)) {
      counts.canceled = true;
      return failWith(downloadCanceled);
    }
  }
}

}  // namespace client
