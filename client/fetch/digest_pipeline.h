// SHA-256 of a file that is being appended to, computed on a thread of its own, so that
// receiving and hashing use two processors. The same thread starts the hashed bytes'
// writeback to storage as it goes. The writer appends through the pipeline and
// hands each written piece over; the hashing thread takes the file's bytes in order, from a
// handed-over piece when it holds the next bytes and otherwise read back from the file (the
// part an earlier call left, or pieces written while every spare buffer was taken). The
// writer never waits for the hashing, and memory is a few fixed page-aligned buffers
// whatever the file's size. The thread lives from digestPipelineStarted until
// digestPipelineFinished or the pipeline's destruction, which both join it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "primitives/error.h"
#include "verify/image_digest.h"

namespace client {

// The bytes of one piece the writer fills; the digest buffer holds four of them.
inline constexpr std::size_t kPieceBytes = bootstrap::kDigestBufferBytes / 4;

// Every time this many more bytes are hashed, the thread asks the system to start writing
// them to storage, so that the final flush of a large file does not find it all still to
// write.
inline constexpr std::int64_t kWritebackBytes = std::int64_t{8} << 20;

struct digestPipeline {
  struct piece {
    std::int64_t offset = 0;
    std::size_t length = 0;
    unsigned char* bytes = nullptr;
  };

  int fd = -1;  // borrowed: outlives the pipeline
  std::string path;
  bootstrap::alignedBuffer pieces;      // the pieces, kPieceBytes each
  bootstrap::alignedBuffer readBuffer;  // the hashing thread's reads of the file
  unsigned char* filling = nullptr;     // the writer's piece; only the writer touches it

  std::mutex lock;
  std::condition_variable changed;
  // Under `lock`:
  bootstrap::runningDigest digest;  // the bytes [0, hashed) of the file
  std::int64_t written = 0;         // the file holds the bytes [0, written)
  std::int64_t hashed = 0;
  std::int64_t writebackFrom = 0;  // the bytes before it were handed to the writeback
  std::deque<piece> handed;        // written pieces not yet hashed, in file order
  std::vector<unsigned char*> spare;
  std::optional<bootstrap::Error> failure;  // the hashing stopped: a read or digest error
  bool busy = false;                        // the thread hashes outside the lock
  bool restarting = false;                  // no new work until a restart is done
  bool stopping = false;

  std::thread thread;

  digestPipeline() = default;
  digestPipeline(const digestPipeline&) = delete;
  digestPipeline& operator=(const digestPipeline&) = delete;
  ~digestPipeline();
};

// Starts hashing `fd` (open for reading and writing, named `path` in errors), whose first
// `kept` bytes are already written; the writer appends from there.
[[nodiscard]] bootstrap::Result<std::unique_ptr<digestPipeline>> digestPipelineStarted(
    int fd, std::string path, std::int64_t kept);

// The piece the writer fills next, kPieceBytes long.
[[nodiscard]] unsigned char* pieceToFill(digestPipeline& pipeline);

// Writes the first `length` bytes of the piece being filled at the file's end and hands
// them to the hashing thread. Fails with a write error, or with the hashing's own failure.
[[nodiscard]] bootstrap::Status pieceAppended(digestPipeline& pipeline, std::size_t length);

// Drops everything hashed and handed over and starts a fresh digest of a file that now
// holds `kept` bytes. Returns once the hashing thread no longer reads the file, so the
// caller may truncate it.
[[nodiscard]] bootstrap::Status digestRestarted(digestPipeline& pipeline, std::int64_t kept);

// Waits until every written byte is hashed, ends the thread and returns the digest.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> digestPipelineFinished(
    digestPipeline& pipeline);

}  // namespace client
