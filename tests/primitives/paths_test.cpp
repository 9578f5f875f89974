/*
 * Table-driven tests for lexical path helpers and for symlink resolution. The symlink tests build
 * real directories and relative, absolute, nested and looping links inside a temporary directory,
 * then check both the resolveSymlinks results and its error text.
 */
#include "primitives/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace bootstrap {
namespace {

TEST(Paths, LexicalRules) {
  struct row {
    const char* input;
    const char* clean;
    const char* base;
    const char* dir;
  };
  // dirPart splits at the last slash before cleaning. So "/a//b/./c/" has directory "/a/b/c",
  // while baseName ignores the trailing slash. "/a/../../b" has directory "/a/../..", which cleans
  // to "/".
  const row rows[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", "a", "."},
      {"/a//b/./c/", "/a/b/c", "c", "/a/b/c"},
      {"/Applications/Holvirac.app/", "/Applications/Holvirac.app", "Holvirac.app",
       "/Applications/Holvirac.app"},
      {"/Applications/Holvirac.app", "/Applications/Holvirac.app", "Holvirac.app", "/Applications"},
      {"/a/../../b", "/b", "b", "/a/../.."},
      {"a/../../b", "../b", "b", "a/../.."},
      {"///", "/", "/", "/"},
      {"./x", "x", "x", "."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(cleanPath(r.input), r.clean);
    EXPECT_EQ(baseName(r.input), r.base);
    // The directory part is cleaned, so compare it with the cleaned expectation.
    EXPECT_EQ(dirPart(r.input), cleanPath(r.dir));
  }
  // Empty elements are skipped rather than adding slashes, and the joined result is cleaned, so
  // "/a" plus "../b" gives "/b".
  EXPECT_EQ(joinPath({"/data/", "updates/mac", "id"}), "/data/updates/mac/id");
  EXPECT_EQ(joinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"/a", "../b"}), "/b");
}

TEST(Paths, ResolvesEveryLink) {
  testing_support::TempDir tmp;
  const std::string root = tmp.path;
  ASSERT_EQ(::mkdir((root + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/real/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (root + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/real/inner").c_str(), (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../real", (root + "/real/up").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);

  EXPECT_EQ(resolveSymlinks(root + "/real/inner").value(), root + "/real/inner");
  EXPECT_EQ(resolveSymlinks(root + "/rel/inner/").value(), root + "/real/inner");
  EXPECT_EQ(resolveSymlinks(root + "/abs").value(), root + "/real/inner");
  // real/up points to ../real, so each "up" lands back in real. The trailing ".." is applied only
  // after the links before it are resolved.
  EXPECT_EQ(resolveSymlinks(root + "/real/up/up/inner/..").value(), root + "/real");
  auto missing = resolveSymlinks(root + "/rel/nothing/x");
  ASSERT_FALSE(missing);
  // The error names the resolved prefix, real rather than rel, followed by the first component
  // that lstat could not find.
  EXPECT_EQ(missing.error().message, "lstat " + root + "/real/nothing: no such file or directory");
  EXPECT_FALSE(resolveSymlinks(root + "/loop"));

  // A relative path stays relative.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto relative = resolveSymlinks("rel/inner/../inner");
  auto absolute = resolveSymlinks("abs");
  // The working directory is restored before any expectation checks the results.
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(relative.value(), "real/inner");
  EXPECT_EQ(absolute.value(), root + "/real/inner");
}

}  // namespace
}  // namespace bootstrap
