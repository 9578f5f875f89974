/*
 * Hashes a file while a writer appends to it, on one thread started by digestPipelineStarted.
 * pieceAppended writes a piece at the file's end and queues its buffer in `handed` when a spare
 * buffer is free. The hashing thread takes bytes in file order from `hashed` up to `written`: from
 * the queued piece when it starts at `hashed`, otherwise by reading the file back into readBuffer.
 * Shared fields change under `lock`, and `busy` marks the thread working outside it, which
 * digestRestarted and digestPipelineFinished wait out.
 */
#include "digest_pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "primitives/atomic_write.h"
#include "primitives/platform.h"

namespace client {
namespace {

using bootstrap::Result;
using bootstrap::Status;

// The bytes of the file at [offset, offset + length) into `into`; the file is never shorter
// while a writer that appends to it is running, so an early end is an error.
Status readBack(const digestPipeline& pipeline, std::int64_t offset, std::size_t length,
                unsigned char* into) {
  // Loops because pread may return fewer bytes than asked: with offset 100 and length 50, a first
  // read of 30 makes the next one read 20 at offset 130, and EINTR just retries.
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

// What the thread hashes next: the first handed-over piece when it holds the next bytes,
// else the next bytes of the file up to that piece.
struct work {
  digestPipeline::piece from;
  bool fromFile = false;
  std::int64_t writebackFrom = 0;  // with writebackLength: bytes to start writing out
  std::int64_t writebackLength = 0;
};

// Example: kept is 10000 and the first handed piece starts at 10000; with hashed 0 the thread
// reads [0, min(10000, kDigestBufferBytes)) back from the file, and takes the piece only once
// hashed reaches 10000.
work nextWork(const digestPipeline& pipeline) {
  if (!pipeline.handed.empty() && pipeline.handed.front().offset == pipeline.hashed)
    return {pipeline.handed.front(), false};
  const std::int64_t end =
      pipeline.handed.empty() ? pipeline.written : pipeline.handed.front().offset;
  const auto length = static_cast<std::size_t>(std::min<std::int64_t>(
      end - pipeline.hashed, static_cast<std::int64_t>(bootstrap::kDigestBufferBytes)));
  return {{pipeline.hashed, length, pipeline.readBuffer.get()}, true};
}

// No work during a restart or after a failure: the thread then waits only for stopping.
bool hasWork(const digestPipeline& pipeline) {
  return !pipeline.restarting && !pipeline.failure && pipeline.hashed < pipeline.written;
}

void hashing(digestPipeline& pipeline) {
  std::unique_lock<std::mutex> held(pipeline.lock);
  for (;;) {
    pipeline.changed.wait(held, [&] { return pipeline.stopping || hasWork(pipeline); });
    if (pipeline.stopping) return;
    work next = nextWork(pipeline);
    // The piece leaves handed under the lock, so a restart cannot also return its buffer to spare;
    // the buffer goes back after hashing.
    if (!next.fromFile) pipeline.handed.pop_front();
    // Writeback covers only hashed bytes: with writebackFrom 0 and hashed 9 MiB, [0, 9 MiB) is
    // handed over and writebackFrom becomes 9 MiB.
    if (pipeline.hashed - pipeline.writebackFrom >= kWritebackBytes) {
      next.writebackFrom = pipeline.writebackFrom;
      next.writebackLength = pipeline.hashed - pipeline.writebackFrom;
      pipeline.writebackFrom = pipeline.hashed;
    }
    pipeline.busy = true;
    held.unlock();
    if (next.writebackLength > 0)
      bootstrap::writebackStarted(pipeline.fd, next.writebackFrom, next.writebackLength);
    // Only this thread touches the digest while `busy`: a restart waits for it to clear.
    Status done = next.fromFile
                      ? readBack(pipeline, next.from.offset, next.from.length, next.from.bytes)
                      : Status{};
    if (done) done = bootstrap::digestAdded(pipeline.digest, next.from.bytes, next.from.length);
    held.lock();
    pipeline.busy = false;
    if (!next.fromFile) pipeline.spare.push_back(next.from.bytes);
    // On failure hashed stays put; the failure ends further work and pieceAppended returns it to
    // the writer.
    if (done)
      pipeline.hashed += static_cast<std::int64_t>(next.from.length);
    else
      pipeline.failure = done.error();
    pipeline.changed.notify_all();
  }
}

void stopped(digestPipeline& pipeline) {
  // Stops at once, even with bytes unhashed; a second call, as from the destructor after
  // digestPipelineFinished, finds the thread joined and returns.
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

Result<std::unique_ptr<digestPipeline>> digestPipelineStarted(int fd, std::string path,
                                                              std::int64_t kept) {
  auto pipeline = std::make_unique<digestPipeline>();
  pipeline->fd = fd;
  pipeline->path = std::move(path);
  pipeline->pieces = bootstrap::digestBuffer();
  pipeline->readBuffer = bootstrap::digestBuffer();
  // Four pieces carved from one buffer; one becomes the writer's, three start spare.
  for (std::size_t at = 0; at < bootstrap::kDigestBufferBytes; at += kPieceBytes)
    pipeline->spare.push_back(pipeline->pieces.get() + at);
  pipeline->filling = pipeline->spare.back();
  pipeline->spare.pop_back();
  auto digest = bootstrap::digestStarted();
  if (!digest) return std::unexpected(digest.error());
  pipeline->digest = std::move(*digest);
  // The kept bytes are never handed over, so the thread reads them back from the file first.
  pipeline->written = kept;
  try {
    pipeline->thread = std::thread(hashing, std::ref(*pipeline));
  } catch (const std::system_error& error) {
    return bootstrap::failWith("start the hashing thread: " +
                               bootstrap::errnoText(error.code().value()));
  }
  return pipeline;
}

unsigned char* pieceToFill(digestPipeline& pipeline) { return pipeline.filling; }

Status pieceAppended(digestPipeline& pipeline, std::size_t length) {
  {
    std::lock_guard<std::mutex> held(pipeline.lock);
    if (pipeline.failure) return std::unexpected(*pipeline.failure);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(pipeline.filling), length);
  // The write happens outside the lock; the writer takes it only briefly and never waits for
  // hashing.
  RETURN_IF_ERROR(bootstrap::writeAll(pipeline.fd, bytes, pipeline.path));
  {
    std::lock_guard<std::mutex> held(pipeline.lock);
    // Without a spare buffer the piece stays the writer's, and the thread reads these bytes
    // back from the file when it gets to them.
    if (!pipeline.spare.empty()) {
      pipeline.handed.push_back({pipeline.written, length, pipeline.filling});
      pipeline.filling = pipeline.spare.back();
      pipeline.spare.pop_back();
    }
    pipeline.written += static_cast<std::int64_t>(length);
  }
  pipeline.changed.notify_all();
  return {};
}

Status digestRestarted(digestPipeline& pipeline, std::int64_t kept) {
  auto fresh = bootstrap::digestStarted();
  if (!fresh) return std::unexpected(fresh.error());
  std::unique_lock<std::mutex> held(pipeline.lock);
  pipeline.restarting = true;
  // Once busy clears no read or digest update is in flight; hashed goes back to 0, so the thread
  // rehashes the kept bytes from the file.
  pipeline.changed.wait(held, [&] { return !pipeline.busy; });
  pipeline.digest = std::move(*fresh);
  for (const digestPipeline::piece& dropped : pipeline.handed)
    pipeline.spare.push_back(dropped.bytes);
  pipeline.handed.clear();
  pipeline.failure.reset();
  pipeline.hashed = 0;
  pipeline.writebackFrom = 0;
  pipeline.written = kept;
  pipeline.restarting = false;
  held.unlock();
  pipeline.changed.notify_all();
  return {};
}

Result<bootstrap::streamDigest> digestPipelineFinished(digestPipeline& pipeline) {
  {
    std::unique_lock<std::mutex> held(pipeline.lock);
    pipeline.changed.wait(held, [&] {
      return pipeline.failure || (pipeline.hashed == pipeline.written && !pipeline.busy);
    });
  }
  stopped(pipeline);
  if (pipeline.failure) return std::unexpected(*pipeline.failure);
  return bootstrap::digestFinished(pipeline.digest);
}

}  // namespace client
