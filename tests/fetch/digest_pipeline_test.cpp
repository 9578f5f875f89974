// Appending to a file and hashing it on a thread of its own: the digest of the file's bytes
// in order whichever way each byte reached the thread, a restart that drops what was hashed
// and handed over, file errors that stop the receiver, and a pipeline dropped while busy,
// which still writes what it was handed.
#include "download/digest_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "download_support.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using client::kPieceBytes;

struct PipelineFile {
  TempDir temp;
  std::string path = temp.path + "/image.partial";
  int fd = -1;

  // The file holding `kept`, open for reading and writing at its end.
  explicit PipelineFile(const std::string& kept, int flags = O_RDWR) {
    writeFile(path, kept, 0600);
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(kept.size()));
  }
  ~PipelineFile() { ::close(fd); }
};

void append(client::digestPipeline& pipeline, const std::string& bytes) {
  ASSERT_LE(bytes.size(), kPieceBytes);
  std::memcpy(client::pieceToFill(pipeline), bytes.data(), bytes.size());
  auto appended = client::pieceAppended(pipeline, bytes.size());
  ASSERT_TRUE(appended) << appended.error().message;
}

std::string hex(const bootstrap::streamDigest& digest) { return bootstrap::hexDigest(digest.SHA); }

// Many pieces appended at once behind a kept part larger than every buffer take the thread
// both from memory and back from the file.
TEST(DigestPipeline, HashesTheKeptPartThenTheAppendedBytesInOrder) {
  struct row {
    const char* name;
    std::size_t kept;
    std::vector<std::size_t> pieces;
  };
  std::vector<std::size_t> many(300, kPieceBytes);
  many.back() = 12345;
  const row rows[] = {
      {"nothing kept, pieces of several lengths", 0, {1, kPieceBytes, 1000, kPieceBytes - 1, 7}},
      {"kept part larger than the buffers, then more pieces than they hold", 3 << 20, many},
      {"a kept part alone", (1 << 20) + 7, {}},
      {"nothing at all", 0, {}},
  };
  int seed = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string whole = deterministicBytes(r.kept, seed++);
    PipelineFile file(whole);
    auto pipeline = client::digestPipelineStarted(file.fd, file.path, std::int64_t(r.kept));
    ASSERT_TRUE(pipeline) << pipeline.error().message;
    for (std::size_t length : r.pieces) {
      const std::string piece = deterministicBytes(length, seed++);
      append(**pipeline, piece);
      whole += piece;
    }
    auto digest = client::digestPipelineFinished(**pipeline);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(digest->Bytes, std::int64_t(whole.size()));
    EXPECT_EQ(hex(*digest), sha256Hex(whole));
    EXPECT_EQ(readFile(file.path), whole);
  }
}

// A restart while the thread is still reading the kept part: the digest is that of the new
// bytes alone, and the file may be cut as soon as the restart returns.
TEST(DigestPipeline, RestartDropsTheKeptPartEvenMidHash) {
  PipelineFile file(deterministicBytes(16 << 20, 1));
  auto pipeline = client::digestPipelineStarted(file.fd, file.path, 16 << 20);
  ASSERT_TRUE(pipeline) << pipeline.error().message;
  for (int i = 0; i < 3; ++i) append(**pipeline, deterministicBytes(kPieceBytes, 2));
  ASSERT_TRUE(client::digestRestarted(**pipeline, 0));
  ASSERT_EQ(::ftruncate(file.fd, 0), 0);
  ASSERT_EQ(::lseek(file.fd, 0, SEEK_SET), 0);
  std::string fresh;
  for (unsigned i = 0; i < 5; ++i) {
    const std::string piece = deterministicBytes(kPieceBytes - i, 10 + i);
    append(**pipeline, piece);
    fresh += piece;
  }
  auto digest = client::digestPipelineFinished(**pipeline);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->Bytes, std::int64_t(fresh.size()));
  EXPECT_EQ(hex(*digest), sha256Hex(fresh));
}

TEST(DigestPipeline, FileErrorsEndTheDigestAndStopTheReceiver) {
  struct row {
    const char* name;
    int flags;
    std::int64_t kept;  // what the pipeline is told, of a file of 1000 bytes
    int pieces;         // handed over before the end
    std::string error;
  };
  const row rows[] = {
      {"file shorter than its kept part", O_RDWR, 5000, 0, "read %: the file ends at 1000 bytes"},
      {"file open for writing only", O_WRONLY, 1000, 0, "read %: bad file descriptor"},
      {"file open for reading only", O_RDONLY, 1000, 1, "write %: bad file descriptor"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    PipelineFile file(deterministicBytes(1000, 3), r.flags);
    const std::string error =
        r.error.substr(0, r.error.find('%')) + file.path + r.error.substr(r.error.find('%') + 1);
    auto pipeline = client::digestPipelineStarted(file.fd, file.path, r.kept);
    ASSERT_TRUE(pipeline) << pipeline.error().message;
    // The receiver may meet a write error itself, while the thread reads the kept part.
    for (int i = 0; i < r.pieces; ++i) {
      std::memcpy(client::pieceToFill(**pipeline), "0123456789", 10);
      auto appended = client::pieceAppended(**pipeline, 10);
      if (!appended) {
        EXPECT_EQ(appended.error().message, error);
      }
    }
    auto digest = client::digestPipelineFinished(**pipeline);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, error);
    auto appended = client::pieceAppended(**pipeline, 10);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, error);
    EXPECT_EQ(readFile(file.path).size(), 1000u) << "nothing written after the failure";
  }
}

// A download that is canceled drops its pipeline in the middle of a kept part and with
// pieces not yet hashed: the thread writes the pieces it was handed and ends.
TEST(DigestPipeline, DroppedWhileBusyEndsTheThread) {
  const std::string kept = deterministicBytes(16 << 20, 4);
  PipelineFile file(kept);
  {
    auto pipeline = client::digestPipelineStarted(file.fd, file.path, 16 << 20);
    ASSERT_TRUE(pipeline) << pipeline.error().message;
    for (int i = 0; i < 8; ++i) append(**pipeline, deterministicBytes(kPieceBytes, 5));
  }
  EXPECT_EQ(readFile(file.path).size(), kept.size() + 8 * kPieceBytes);
}

}  // namespace
