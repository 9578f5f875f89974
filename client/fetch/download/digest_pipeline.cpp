#include "download/digest_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "primitives/platform.h"

namespace client {
namespace {

using bootstrap::Result;
using bootstrap::Status;

// Appends the piece (the file is open to append only) and checks that it landed where it
// belongs: a file cut or grown by another process meanwhile is an error, never a file with
// a hole or a misplaced piece whose digest still looks right.
Status writtenAt(const digestPipeline& pipeline, const digestPipeline::piece& piece) {
  std::size_t done = 0;
  while (done < piece.length) {
    ssize_t n = ::write(pipeline.fd, piece.bytes + done, piece.length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(bootstrap::systemError("write", pipeline.path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  const off_t end = ::lseek(pipeline.fd, 0, SEEK_CUR);
  if (end < 0) return std::unexpected(bootstrap::systemError("lseek", pipeline.path, errno));
  const std::int64_t expected = piece.offset + static_cast<std::int64_t>(piece.length);
  if (static_cast<std::int64_t>(end) != expected)
    return bootstrap::failWith(pipeline.path + " was changed by another process: it ends at " +
                               std::to_string(end) + " bytes where " + std::to_string(expected) +
                               " were written");
  return {};
}

// The bytes of the file at [offset, offset + length) into `into`; nothing else cuts the file
// while the pipeline runs, so an early end is an error.
Status readBack(const digestPipeline& pipeline, std::int64_t offset, std::size_t length,
                unsigned char* into) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(pipeline.fd, into + got, length - got,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(bootstrap::systemError("read", pipeline.path, errno));
    }
    if (n == 0)
      return bootstrap::failWith("read " + pipeline.path + ": the file ends at " +
                                 std::to_string(offset + static_cast<std::int64_t>(got)) +
                                 " bytes");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// One step of the thread's work, chosen under the lock and done outside it: the next piece
// handed over, written and, when it holds the next bytes to hash, hashed from memory; or,
// with no piece waiting, the next written bytes hashed from the file.
struct step {
  std::optional<digestPipeline::piece> toWrite;
  bool hash = false;
  digestPipeline::piece toHash;  // from the file when there is no piece to write
  std::int64_t writebackFrom = 0, writebackLength = 0;
};

bool hasWork(const digestPipeline& pipeline) {
  if (pipeline.restarting || pipeline.failure) return false;
  return !pipeline.toWrite.empty() || (!pipeline.stopping && pipeline.hashed < pipeline.written);
}

step nextStep(digestPipeline& pipeline) {
  step next;
  if (!pipeline.toWrite.empty()) {
    next.toWrite = pipeline.toWrite.front();
    pipeline.toWrite.pop_front();
    next.hash = !pipeline.stopping && next.toWrite->offset == pipeline.hashed;
    next.toHash = *next.toWrite;
  } else {
    const auto length = static_cast<std::size_t>(
        std::min<std::int64_t>(pipeline.written - pipeline.hashed,
                               static_cast<std::int64_t>(bootstrap::kDigestBufferBytes)));
    next.hash = true;
    next.toHash = {pipeline.hashed, length, pipeline.readBuffer.get()};
  }
  if (pipeline.written - pipeline.writebackFrom >= kWritebackBytes) {
    next.writebackFrom = pipeline.writebackFrom;
    next.writebackLength = pipeline.written - pipeline.writebackFrom;
    pipeline.writebackFrom = pipeline.written;
  }
  return next;
}

// Only the thread touches the file and the digest while `busy`: a restart waits for it.
Status stepDone(digestPipeline& pipeline, const step& next) {
  if (next.writebackLength > 0)
    bootstrap::writebackStarted(pipeline.fd, next.writebackFrom, next.writebackLength);
  if (next.toWrite) RETURN_IF_ERROR(writtenAt(pipeline, *next.toWrite));
  if (!next.hash) return {};
  // What is hashed is what the file holds: a piece just written is read back (from the
  // page cache, over its own memory) rather than taken from memory.
  RETURN_IF_ERROR(readBack(pipeline, next.toHash.offset, next.toHash.length, next.toHash.bytes));
  resumableAdded(pipeline.digest, next.toHash.bytes, next.toHash.length);
  return {};
}

void working(digestPipeline& pipeline) {
  std::unique_lock<std::mutex> held(pipeline.lock);
  for (;;) {
    pipeline.changed.wait(held, [&] { return pipeline.stopping || hasWork(pipeline); });
    if (!hasWork(pipeline)) return;  // stopping, with nothing left to write
    const step next = nextStep(pipeline);
    pipeline.busy = true;
    held.unlock();
    Status done = stepDone(pipeline, next);
    held.lock();
    pipeline.busy = false;
    if (next.toWrite) pipeline.spare.push_back(next.toWrite->bytes);
    if (!done) {
      pipeline.failure = done.error();
    } else {
      if (next.toWrite) pipeline.written += static_cast<std::int64_t>(next.toWrite->length);
      if (next.hash) pipeline.hashed += static_cast<std::int64_t>(next.toHash.length);
    }
    pipeline.changed.notify_all();
  }
}

void stopped(digestPipeline& pipeline) {
  if (!pipeline.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> held(pipeline.lock);
    pipeline.stopping = true;
  }
  pipeline.changed.notify_all();
  pipeline.thread.join();
}

}  // namespace

digestPipeline::~digestPipeline() { stopped(*this); }

Result<std::unique_ptr<digestPipeline>> digestPipelineStarted(
    int fd, std::string path, std::int64_t kept, std::optional<resumableDigest> resumed) {
  // Every write appends, so that a piece lands after whatever the file holds then.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_APPEND) == 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0))
    return std::unexpected(bootstrap::systemError("fcntl", path, errno));
  auto pipeline = std::make_unique<digestPipeline>();
  pipeline->fd = fd;
  pipeline->path = std::move(path);
  pipeline->pieces = bootstrap::digestBuffer();
  pipeline->readBuffer = bootstrap::digestBuffer();
  for (std::size_t at = 0; at < bootstrap::kDigestBufferBytes; at += kPieceBytes)
    pipeline->spare.push_back(pipeline->pieces.get() + at);
  pipeline->filling = pipeline->spare.back();
  pipeline->spare.pop_back();
  pipeline->appended = pipeline->written = kept;
  if (resumed && resumed->Bytes <= kept) {
    pipeline->hashed = pipeline->writebackFrom = resumed->Bytes;
    pipeline->digest = std::move(*resumed);
  } else {
    auto digest = resumableStarted();
    if (!digest) return std::unexpected(digest.error());
    pipeline->digest = std::move(*digest);
  }
  try {
    pipeline->thread = std::thread(working, std::ref(*pipeline));
  } catch (const std::system_error& error) {
    return bootstrap::failWith("start the hashing thread: " +
                               bootstrap::errnoText(error.code().value()));
  }
  return pipeline;
}

unsigned char* pieceToFill(digestPipeline& pipeline) { return pipeline.filling; }

Status pieceAppended(digestPipeline& pipeline, std::size_t length) {
  std::unique_lock<std::mutex> held(pipeline.lock);
  if (pipeline.failure) return std::unexpected(*pipeline.failure);
  // While the thread catches up on bytes already in the file (a resumed download's kept
  // part), it would only write this piece and read it back later: the receiver writes it,
  // and the thread keeps hashing.
  // Only while no handed-over piece is still being written: appends land in order.
  if (pipeline.toWrite.empty() && pipeline.appended == pipeline.written &&
      pipeline.hashed < pipeline.written) {
    const digestPipeline::piece own{pipeline.appended, length, pipeline.filling};
    held.unlock();
    Status written = writtenAt(pipeline, own);
    held.lock();
    if (!written) {
      pipeline.failure = written.error();
      return written;
    }
    pipeline.appended += static_cast<std::int64_t>(length);
    pipeline.written += static_cast<std::int64_t>(length);
  } else {
    pipeline.changed.wait(held, [&] { return pipeline.failure || !pipeline.spare.empty(); });
    if (pipeline.failure) return std::unexpected(*pipeline.failure);
    pipeline.toWrite.push_back({pipeline.appended, length, pipeline.filling});
    pipeline.appended += static_cast<std::int64_t>(length);
    pipeline.filling = pipeline.spare.back();
    pipeline.spare.pop_back();
  }
  held.unlock();
  pipeline.changed.notify_all();
  return {};
}

Status digestRestarted(digestPipeline& pipeline, std::int64_t kept) {
  auto fresh = resumableStarted();
  if (!fresh) return std::unexpected(fresh.error());
  std::unique_lock<std::mutex> held(pipeline.lock);
  pipeline.restarting = true;
  pipeline.changed.wait(held, [&] { return !pipeline.busy; });
  pipeline.digest = std::move(*fresh);
  for (const digestPipeline::piece& dropped : pipeline.toWrite)
    pipeline.spare.push_back(dropped.bytes);
  pipeline.toWrite.clear();
  pipeline.failure.reset();
  pipeline.appended = pipeline.written = kept;
  pipeline.hashed = pipeline.writebackFrom = 0;
  pipeline.restarting = false;
  held.unlock();
  pipeline.changed.notify_all();
  return {};
}

Result<bootstrap::streamDigest> digestPipelineFinished(digestPipeline& pipeline) {
  {
    std::unique_lock<std::mutex> held(pipeline.lock);
    pipeline.changed.wait(held, [&] {
      return pipeline.failure || (pipeline.hashed == pipeline.appended && !pipeline.busy);
    });
  }
  stopped(pipeline);
  if (pipeline.failure) return std::unexpected(*pipeline.failure);
  return resumableFinished(pipeline.digest);
}

Status digestPipelineLeft(digestPipeline& pipeline, const downloadPlace& place,
                          std::string_view stateName) {
  stopped(pipeline);
  if (pipeline.failure) {
    (void)removeFileIn(place, stateName);
    return std::unexpected(*pipeline.failure);
  }
  return keptDigestLeft(place, stateName, pipeline.fd, pipeline.digest);
}

}  // namespace client
