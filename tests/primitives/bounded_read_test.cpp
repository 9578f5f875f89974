/*
 * Exercises `limited` and `limitedAt`, which read a file into a string only while its bytes stay
 * within a cap, using files made in a temporary directory. Table-driven cases check whole reads at
 * or under the cap and the "file too large" error one byte past it, even for a sparse 64 GiB file.
 * Other cases check that FIFOs, character devices and sockets are refused without blocking, and
 * that messages name the failing open or read together with the path. `limitedAt` reads a name
 * below an open directory descriptor, gives an empty optional for a missing name, and reports a
 * caller-given label in place of the path.
 */
#include "primitives/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// Every row writes to the same path, replacing the previous row's content, and expects back
// exactly those bytes when the size is at or under the cap.
TEST(LimitedTest, ReadsWholeFilesUpToTheCap) {
  TempDir dir;
  struct row {
    const char* name;
    std::string content;
    std::int64_t cap;
  };
  // The binary row uses the length-taking string constructor so its zero bytes are kept: 4 bytes
  // under a cap of 4. The last row's name says it is larger than one read, so the reader must
  // gather it across reads to reach exactly 200000.
  const row rows[] = {
      {"exactly the cap", std::string(128, 'a'), 128},
      {"empty file", "", 128},
      {"binary bytes", std::string("\0\xff\n\0", 4), 4},
      {"larger than one read", std::string(200000, 'b'), 200000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path + "/file";
    writeFile(path, r.content);
    auto got = limited(path, r.cap);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, r.content);
  }
}

TEST(LimitedTest, MoreThanTheCapIsTooLarge) {
  TempDir dir;
  writeFile(dir.path + "/big", std::string(129, 'a'));
  // 129 bytes against a cap of 128: a single byte over is enough to fail.
  auto got = limited(dir.path + "/big", 128);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "file too large");
}

TEST(LimitedTest, StopsReadingOneBytePastTheCap) {
  // A sparse file of 64 GiB: reading it whole would not end in time or in memory.
  TempDir dir;
  const std::string path = dir.path + "/huge";
  writeFile(path, "");
  // `truncate` grows the empty file to 2^36 bytes without writing data, so the test passes only if
  // `limited` stops shortly past the 1000-byte cap instead of reading or allocating the whole
  // size.
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{1} << 36), 0);
  auto got = limited(path, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "file too large");
}

TEST(LimitedTest, RefusesSpecialFilesWithoutWaiting) {
  // Each of these would block a plain open or read forever, or never end.
  TempDir dir;
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string held = dir.path + "/held";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  // A writer that keeps the FIFO open and never writes.
  const int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string link = dir.path + "/link";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  const std::string socketPath = dir.path + "/socket";
  // The bound, listening Unix socket leaves a socket node at `socketPath`; opening such a node
  // fails with ENXIO, hence the different message in its row.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `copy` writes at most one byte less than `sun_path`, so the zero from value-initialization
  // always ends the path.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct row {
    const char* name;
    std::string path;
    std::string message;
  };
  // All these messages begin with "open", so the refusal is reported at the open step, before any
  // read could block; the link row shows a final link is followed to the FIFO and then refused.
  const row rows[] = {
      {"FIFO without a writer", fifo, "open " + fifo + ": not a regular file"},
      {"FIFO with a silent writer", held, "open " + held + ": not a regular file"},
      {"link to a FIFO", link, "open " + link + ": not a regular file"},
      {"endless character device", "/dev/zero", "open /dev/zero: not a regular file"},
      {"empty character device", "/dev/null", "open /dev/null: not a regular file"},
      {"listening socket", socketPath, "open " + socketPath + ": no such device or address"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = limited(r.path, 128);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.message);
  }
  ::close(writer);
  ::close(listener);
}

TEST(LimitedTest, CountsBytesReadNotTheRecordedSize) {
  // /proc files record a size of 0 but have content.
  auto got = limited("/proc/self/status", 65536);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(got->find("Pid:"), std::string::npos);
}

TEST(LimitedTest, FollowsAFinalSymbolicLink) {
  TempDir dir;
  writeFile(dir.path + "/target", "through the link");
  ASSERT_EQ(::symlink((dir.path + "/target").c_str(), (dir.path + "/link").c_str()), 0);
  auto got = limited(dir.path + "/link", 128);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "through the link");
}

TEST(LimitedTest, ReportsTheFailingOperation) {
  TempDir dir;
  writeFile(dir.path + "/file", "x");
  struct row {
    const char* name;
    std::string path;
    std::string message;
  };
  // The directory row fails at "read", not "open": opening a directory read-only succeeds and only
  // reading it gives EISDIR. The empty path keeps nothing between "open " and the colon.
  const row rows[] = {
      {"missing path", dir.path + "/missing",
       "open " + dir.path + "/missing: no such file or directory"},
      {"empty path", "", "open : no such file or directory"},
      {"directory", dir.path, "read " + dir.path + ": is a directory"},
      {"element not a directory", dir.path + "/file/x",
       "open " + dir.path + "/file/x: not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = limited(r.path, 128);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.message);
  }
}

// Below a directory descriptor: nothing for a missing file, never through a link, never
// waiting on a FIFO, the cap as for `limited`.
TEST(LimitedTest, BelowADirectoryReadsOnlyRegularFiles) {
  TempDir dir;
  writeFile(dir.path + "/four", "four");
  ASSERT_EQ(::symlink((dir.path + "/four").c_str(), (dir.path + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir.path + "/folder").c_str(), 0700), 0);
  // This descriptor is the base for every `limitedAt` call below and is closed after the loop.
  const int dirFd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct row {
    const char* name;
    std::int64_t cap;
    const char* content;  // or nullptr: nothing there
    const char* error;    // or "": read
  };
  // A cap of 3 on the four-byte file is too large; "missing" succeeds with no value; the link,
  // FIFO and folder rows all fail with the label "PATH" in the message instead of the real path.
  const row rows[] = {
      {"four", 4, "four", ""},
      {"four", 3, nullptr, "file too large"},
      {"missing", 4, nullptr, ""},
      {"link", 4, nullptr, "open PATH: not a regular file"},
      {"fifo", 4, nullptr, "open PATH: not a regular file"},
      {"folder", 4, nullptr, "open PATH: not a regular file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = limitedAt(dirFd, r.name, "PATH", r.cap);
    // An empty error string marks rows that must succeed; the inner optional then tells a present
    // file from a missing one.
    if (*r.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->has_value(), r.content != nullptr);
    if (r.content != nullptr) {
      EXPECT_EQ(**got, r.content);
    }
  }
  ::close(dirFd);
}

}  // namespace
}  // namespace bootstrap
