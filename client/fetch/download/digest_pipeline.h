// Appending to a file and its SHA-256, done on a thread of its own, so that receiving the
// bytes and storing and hashing them use two processors. The receiver fills a piece and
// hands it over; the thread appends the pieces in order and hashes the file's bytes in
// order, always as read back from the file (a piece just written comes back from the page
// cache), so that the digest is of what the file holds and not of what was meant to go
// there. Every write appends and checks where it landed: a file cut by another process
// meanwhile fails the pipeline. While the thread catches up on bytes already in the file
// (the part an earlier call left), the receiver appends its pieces itself. The thread also
// starts the written bytes' writeback to storage as it goes, so that the final flush finds
// little left to write. Memory is a few fixed page-aligned buffers whatever the size.
// The thread lives from digestPipelineStarted until digestPipelineFinished or the
// pipeline's destruction, which both join it.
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

#include "download/digest_state.h"
#include "download/download_store.h"
#include "primitives/error.h"
#include "verify/image_digest.h"

namespace client {

// The bytes of one piece the receiver fills; the digest buffer holds four of them.
inline constexpr std::size_t kPieceBytes = bootstrap::kDigestBufferBytes / 4;

// Every time this many more bytes are written, the thread asks the system to start writing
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
  bootstrap::alignedBuffer readBuffer;  // the thread's reads of the file
  unsigned char* filling = nullptr;     // the receiver's piece; only the receiver touches it

  std::mutex lock;
  std::condition_variable changed;
  // Under `lock`:
  resumableDigest digest;     // the bytes [0, hashed) of the file
  std::int64_t appended = 0;  // the bytes [0, appended) are in the file or handed over
  std::int64_t written = 0;   // the file holds the bytes [0, written)
  std::int64_t hashed = 0;
  std::int64_t writebackFrom = 0;  // the bytes before it were handed to the writeback
  std::deque<piece> toWrite;       // handed over, in file order
  std::vector<unsigned char*> spare;
  std::optional<bootstrap::Error> failure;  // a write, read or digest failure ends the work
  bool busy = false;                        // the thread works outside the lock
  bool restarting = false;                  // no new work until a restart is done
  bool stopping = false;                    // write what was handed over, then end

  std::thread thread;

  digestPipeline() = default;
  digestPipeline(const digestPipeline&) = delete;
  digestPipeline& operator=(const digestPipeline&) = delete;
  ~digestPipeline();
};

// Starts on `fd` (open for reading and writing, named `path` in errors; set to append only),
// which holds `kept` bytes already; the pieces handed over follow them. With `resumed` (the
// digest of the file's first resumed->Bytes bytes, at most `kept`, as keptDigestTaken gives
// it) only the kept bytes after those are read and hashed.
[[nodiscard]] bootstrap::Result<std::unique_ptr<digestPipeline>> digestPipelineStarted(
    int fd, std::string path, std::int64_t kept,
    std::optional<resumableDigest> resumed = std::nullopt);

// The piece the receiver fills next, kPieceBytes long.
[[nodiscard]] unsigned char* pieceToFill(digestPipeline& pipeline);

// Hands the first `length` bytes of the piece being filled over to be written after the
// bytes before them and hashed, or writes them itself while the thread catches up on bytes
// already in the file. Waits only while every piece is handed over and not yet written. Fails with
// the thread's failure (a write, read or digest error) once it has one.
[[nodiscard]] bootstrap::Status pieceAppended(digestPipeline& pipeline, std::size_t length);

// Drops everything hashed and handed over and starts a fresh digest of a file that now
// holds `kept` bytes. Returns once the thread no longer reads or writes the file, so the
// caller may cut it.
[[nodiscard]] bootstrap::Status digestRestarted(digestPipeline& pipeline, std::int64_t kept);

// Where a call ends and leaves the file for a later one: ends the thread once every byte
// handed over is written (what it has not hashed yet stays unhashed) and keeps the state of
// the digest of the bytes hashed as `stateName` beside the file (keptDigestLeft). Fails
// with the thread's failure, keeping no state.
[[nodiscard]] bootstrap::Status digestPipelineLeft(digestPipeline& pipeline,
                                                   const downloadPlace& place,
                                                   std::string_view stateName);

// Waits until every byte handed over is written and hashed, ends the thread and returns
// the digest.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> digestPipelineFinished(
    digestPipeline& pipeline);

}  // namespace client
