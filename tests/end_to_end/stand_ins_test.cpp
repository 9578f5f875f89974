// The Linux stand-ins for hdiutil, ditto and codesign, the fixture builder and the test
// application, checked for what the bootstrap and the end-to-end tests rely on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/test_support.h"
#include "verify/verified.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// One fixed job ID serves as the staging-name suffix, the job directory name under updates/mac and
// the ticket's value, so that every path built from it in these tests lines up.
constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string standIn(const std::string& name) {
  // BOOTSTRAP_TEST_SOURCE_DIR is joined to the literal at compile time, so it must expand to a
  // string literal; only then does operator+ add the name.
  return BOOTSTRAP_TEST_SOURCE_DIR "/tool-stand-ins/" + name;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value. On failure the zeroed struct is returned, so the caller's comparisons fail instead of
// reading garbage.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Loop devices still backed by `image`.
std::string loopDevicesOf(const std::string& image) {
  // losetup -j prints one line per loop device attached to the file; the tests treat empty output
  // as "no loop device left".
  return runProgram({"/sbin/losetup", "-j", image}).out;
}

// The std::set drops "." and ".." and sorts the names, so the tests can compare against an
// alphabetical vector. A directory that cannot be opened yields an empty list.
std::vector<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return {names.begin(), names.end()};
}

// Pids of the processes whose environment holds `entry` (as "NAME=VALUE").
std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  for (const std::string& name : listing("/proc")) {
    // Only all-digit entries are process directories; others such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment;
    // The process may have exited since the listing, or its environ may be unreadable. Any
    // exception from readFile just skips that pid.
    try {
      environment = readFile("/proc/" + name + "/environ");
    } catch (...) {
      continue;
    }
    // environ is a sequence of NUL-terminated entries, so a NUL is prefixed and a NUL required on
    // both sides. Only a whole entry matches: "A=1" does not match inside "XA=1" or "A=10".
    if (contains(std::string(1, '\0') + environment, std::string(1, '\0') + entry + '\0')) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// Each test gets a private temporary directory, and mounts under it are swept.
struct StandInsTest : ::testing::Test {
  TempDir tmp;
  MountSweeper sweeper{tmp.path};  // after tmp: unmounts before tmp is removed

  // A sealed bundle of `version` in tmp/source and an image of that directory.
  std::string sealedImage(const std::string& version = "2.0.0") {
    // The bundle is placed inside tmp/source and the image is made of that directory, so the
    // mounted image shows Holvirac.app at its root, as mount + "/Holvirac.app" expects.
    makeBundle(tmp.path + "/source/Holvirac.app", version);
    return makeImage(tmp.path + "/update.dmg", tmp.path + "/source");
  }
};

// The sequence the bootstrap runs: attach read-only, copy the bundle out, verify its seal,
// detach; the loop device is gone afterwards.
TEST_F(StandInsTest, AttachCopyVerifyDetach) {
  std::string image = sealedImage();
  EXPECT_GE(lstatOf(image).st_size, 1100000);
  std::string mount = tmp.path + "/mount";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  std::string log = tmp.path + "/hdiutil.log";

  processResult attach = runProgram(
      {standIn("hdiutil"), "attach", "-nobrowse", "-readonly", "-mountpoint", mount, image},
      {{"HDIUTIL_STANDIN_LOG", log}});
  ASSERT_EQ(attach.exitCode, 0) << attach.err;
  // Exactly one mount must exist under tmp, and it must be the requested mount point.
  EXPECT_EQ(mountsUnder(tmp.path), std::vector<std::string>{mount});
  EXPECT_NE(loopDevicesOf(image), "");
  // The image is outside data until the copy is checked: no set-user-ID program, no device.
  struct statvfs mounted;
  ASSERT_EQ(::statvfs(mount.c_str(), &mounted), 0);
  // The three flags are masked out and all must be set; other mount flags are ignored.
  EXPECT_EQ(mounted.f_flag & (ST_RDONLY | ST_NOSUID | ST_NODEV), ST_RDONLY | ST_NOSUID | ST_NODEV);
  EXPECT_EQ(readFile(mount + "/Holvirac.app/Contents/Resources/version"), "2.0.0");
  // A create attempt must fail with EROFS. errno is read right after the call. The close only runs
  // if the open wrongly succeeded, so no descriptor leaks.
  int fd = ::open((mount + "/written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);

  std::string staging = tmp.path + "/.Holvirac-staging-" + kId + ".app";
  // The copy comes from the read-only mount into a writable path, and codesign then checks the
  // copy rather than the mounted original.
  processResult copy = runProgram({standIn("ditto"), mount + "/Holvirac.app", staging});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  processResult check =
      runProgram({standIn("codesign"), "--verify", "--deep", "--strict", staging});
  EXPECT_EQ(check.exitCode, 0) << check.err;

  processResult detach =
      runProgram({standIn("hdiutil"), "detach", mount}, {{"HDIUTIL_STANDIN_LOG", log}});
  EXPECT_EQ(detach.exitCode, 0) << detach.err;
  EXPECT_TRUE(mountsUnder(tmp.path).empty());
  EXPECT_EQ(loopDevicesOf(image), "");
  // The log holds one line per invocation, arguments joined by spaces, in call order: attach
  // first, then detach.
  EXPECT_EQ(readFile(log), "hdiutil attach -nobrowse -readonly -mountpoint " + mount + " " + image +
                               "\nhdiutil detach " + mount + "\n");
}

TEST_F(StandInsTest, RefusedAttachMountsNothing) {
  std::string image = sealedImage();
  std::string mount = tmp.path + "/mount";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  std::string text = tmp.path + "/text.dmg";
  // The file holds only repeated 'x' bytes, so it contains no file system for attach to mount.
  writeFile(text, std::string(1200000, 'x'));
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // All rows share one mount directory and image. Every refusal must leave no mount and no loop
  // device, or the next row would start from a dirty state.
  const row rows[] = {
      {"missing image", {"-mountpoint", mount, tmp.path + "/missing.dmg"}, {}},
      {"not a file system", {"-mountpoint", mount, text}, {}},
      {"missing mount point", {"-mountpoint", tmp.path + "/nowhere", image}, {}},
      {"no mount point given", {"-nobrowse", "-readonly", image}, {}},
      {"failure hook", {"-mountpoint", mount, image}, {{"HDIUTIL_STANDIN_ATTACH", "fail"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The "attach" verb is added here; the rows hold only what follows it.
    std::vector<std::string> argv = {standIn("hdiutil"), "attach"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    processResult result = runProgram(argv, r.env);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(mountsUnder(tmp.path).empty());
    // The two outputs are concatenated, so an empty result means neither file is bound to a loop
    // device.
    EXPECT_EQ(loopDevicesOf(image) + loopDevicesOf(text), "");
  }
}

TEST_F(StandInsTest, DetachFailsLoudlyWhenNothingIsMounted) {
  std::string dir = tmp.path + "/mount";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct row {
    const char* name;
    std::vector<std::string> args;
  };
  // None of these targets is mounted, and the rows cover a missing argument, an extra argument and
  // an unknown verb. Each must fail and say why on standard error.
  const row rows[] = {
      {"not mounted", {"detach", dir}}, {"missing directory", {"detach", tmp.path + "/missing"}},
      {"no directory", {"detach"}},     {"two directories", {"detach", dir, dir}},
      {"unknown verb", {"eject", dir}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv = {standIn("hdiutil")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    processResult result = runProgram(argv);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err, "");
  }
}

// The bootstrap kills a tool by its pid and then reads its output to the end: a stand-in
// stopped while it hangs or waits must leave no process behind that keeps that pipe open,
// or (for ditto) that goes on copying behind the staging clean-up.
TEST_F(StandInsTest, KilledStandInLeavesNoProcessBehind) {
  std::string image = sealedImage();
  std::string mount = tmp.path + "/mount";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  std::string staging = tmp.path + "/staging.app";
  // The same NAME=VALUE entry is added to the tool's environment at 209. Any descendant that keeps
  // its inherited environment can later be found by processesWithEnvironment, whatever its name.
  const std::string token = "STANDIN_TEST_TOKEN=" + tmp.path;
  struct row {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };
  const row rows[] = {
      {"hanging attach",
       {standIn("hdiutil"), "attach", "-nobrowse", "-readonly", "-mountpoint", mount, image},
       {{"HDIUTIL_STANDIN_ATTACH", "hang"}}},
      {"delayed copy",
       {standIn("ditto"), tmp.path + "/source/Holvirac.app", staging},
       {{"DITTO_STANDIN_DELAY", "600"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto env = r.env;
    env["STANDIN_TEST_TOKEN"] = tmp.path;
    std::vector<pid_t> left;
    {
      BackgroundProcess tool(r.argv, env);
      // Give it time to reach its wait; killing it earlier must be just as clean.
      EXPECT_EQ(tool.waitExit(1500ms), std::nullopt);
      tool.signal(SIGKILL);
      auto status = tool.waitExit(60s);
      ASSERT_TRUE(status.has_value());
      // WIFSIGNALED confirms it died from the signal rather than exiting on its own.
      EXPECT_TRUE(WIFSIGNALED(*status));
      left = processesWithEnvironment(token);
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
    // Leftovers are killed only after the expectation has already failed, so they do not outlive
    // the test.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(mountsUnder(tmp.path).empty());
    // The killed copy must leave nothing at the destination.
    EXPECT_FALSE(exists(staging));
  }
}

TEST_F(StandInsTest, DittoKeepsLinksModesAndTimes) {
  std::string source = tmp.path + "/Source.app";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((source + "/sub").c_str(), 0750), 0);
  writeFile(source + "/sub/data", "data", 0640);
  writeFile(source + "/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink("sub/data", (source + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (source + "/dangling").c_str()), 0);
  // Both access and modification times get a nonzero nanosecond part, so a copy that keeps only
  // whole seconds fails the tv_nsec check.
  const timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  // The empty name is the bundle root itself.
  for (const char* name : {"/sub/data", "/tool", "/sub", ""}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + name).c_str(), old, 0), 0);
  }
  std::string copy = tmp.path + "/Copy.app";

  processResult result = runProgram({standIn("ditto"), source, copy});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  // lstat compares the links themselves, including the dangling one. Times are compared only for
  // non-links, whose mode must also match exactly.
  for (const char* name : {"/sub/data", "/tool", "/sub", "", "/link", "/dangling"}) {
    SCOPED_TRACE(name);
    struct stat from = lstatOf(source + name), to = lstatOf(copy + name);
    EXPECT_EQ(to.st_mode, from.st_mode);
    if (!S_ISLNK(from.st_mode)) {
      EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
      EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    }
  }
  // readlink does not write a terminator. The zeroed buffer, with at most 63 bytes read, leaves
  // one for EXPECT_STREQ.
  char target[64] = {};
  ASSERT_GT(::readlink((copy + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "sub/data");
  EXPECT_EQ(readFile(copy + "/sub/data"), "data");
}

TEST_F(StandInsTest, DittoRefusesAnExistingDestination) {
  std::string source = tmp.path + "/Source.app";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  writeFile(source + "/data", "data");
  struct row {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The dangling link counts as an existing destination even though its target is missing, so the
  // check must look at the name itself, not follow it.
  const row rows[] = {
      {"empty directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"file", [](const std::string& p) { writeFile(p, "file"); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); }},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own destination (dst0, dst1, dst2), so one row's leftovers cannot affect
    // the next.
    std::string destination = tmp.path + "/dst" + std::to_string(index++);
    r.make(destination);
    processResult result = runProgram({standIn("ditto"), source, destination});
    // The exit code must be exactly 1 and the message must carry the EEXIST text; nothing may be
    // copied into the existing entry.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(contains(result.err, "File exists")) << result.err;
    EXPECT_FALSE(exists(destination + "/data"));
  }
  // A missing source must fail without creating the destination.
  processResult missing =
      runProgram({standIn("ditto"), tmp.path + "/missing.app", tmp.path + "/new.app"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_FALSE(exists(tmp.path + "/new.app"));
}

TEST_F(StandInsTest, CodesignNamesTheFirstDifference) {
  const std::string kit = "/Contents/Frameworks/HolviracKit.framework";
  struct row {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string expected;  // in the output, with BUNDLE for the bundle's path
  };
  // Each row makes one change to a fresh bundle. An empty expectation means verification must pass
  // with exit 0.
  const row rows[] = {
      {"nothing changed", [](const std::string&) {}, ""},
      {"file added", [](const std::string& b) { writeFile(b + "/Contents/Resources/x", ""); },
       "file added: BUNDLE/Contents/Resources/x"},
      {"directory added",
       [](const std::string& b) { ASSERT_EQ(::mkdir((b + "/Contents/PlugIns").c_str(), 0755), 0); },
       "file added: BUNDLE/Contents/PlugIns"},
      {"file added in nested bundle",
       [&](const std::string& b) { writeFile(b + kit + "/Resources/x", ""); },
       "file added: BUNDLE" + kit + "/Resources/x"},
      {"file removed",
       [](const std::string& b) {
         ASSERT_EQ(::unlink((b + "/Contents/Resources/version").c_str()), 0);
       },
       "file missing: BUNDLE/Contents/Resources/version"},
      {"file removed in nested bundle",
       [&](const std::string& b) { ASSERT_EQ(::unlink((b + kit + "/HolviracKit").c_str()), 0); },
       "file missing: BUNDLE" + kit + "/HolviracKit"},
      {"content changed",
       [](const std::string& b) { writeFile(b + "/Contents/Resources/version", "2.0.1"); },
       "file modified: BUNDLE/Contents/Resources/version"},
      {"content changed in nested bundle",
       [&](const std::string& b) { writeFile(b + kit + "/Resources/Info.plist", "<plist/>"); },
       "file modified: BUNDLE" + kit + "/Resources/Info.plist"},
      {"link retargeted",
       [&](const std::string& b) {
         ASSERT_EQ(::unlink((b + kit + "/Current").c_str()), 0);
         ASSERT_EQ(::symlink("..", (b + kit + "/Current").c_str()), 0);
       },
       "file modified: BUNDLE" + kit + "/Current"},
      {"file replaced by a link to the same content",
       [](const std::string& b) {
         // The extra file is created and the bundle resealed, so the seal records it as a regular
         // file. Replacing it with a link to "version", whose content is the same "2.0.0", must
         // still be reported: the entry's kind changed, not its bytes.
         writeFile(b + "/Contents/Resources/same", "2.0.0");
         sealBundle(b);
         ASSERT_EQ(::unlink((b + "/Contents/Resources/same").c_str()), 0);
         ASSERT_EQ(::symlink("version", (b + "/Contents/Resources/same").c_str()), 0);
       },
       "file modified: BUNDLE/Contents/Resources/same"},
      {"seal removed",
       [](const std::string& b) {
         // A missing seal and an unreadable one give different messages, checked in the next row.
         ASSERT_EQ(::unlink((b + "/Contents/_CodeSignature/CodeResources").c_str()), 0);
       },
       "BUNDLE: code object is not signed at all"},
      {"seal corrupted",
       [](const std::string& b) { writeFile(b + "/Contents/_CodeSignature/CodeResources", "{"); },
       "BUNDLE: invalid signature"},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A numbered parent directory per row keeps the bundles apart while each keeps the name
    // Holvirac.app.
    std::string bundle = tmp.path + "/" + std::to_string(index++) + "/Holvirac.app";
    makeBundle(bundle, "2.0.0");
    r.change(bundle);
    processResult result =
        runProgram({standIn("codesign"), "--verify", "--deep", "--strict", bundle});
    std::string expected = r.expected;
    // Only the first "BUNDLE" is replaced, 6 being its length; each expectation holds it at most
    // once.
    if (auto at = expected.find("BUNDLE"); at != std::string::npos) {
      expected.replace(at, 6, bundle);
    }
    if (expected.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
    } else {
      // A difference must give exit code 1 exactly, not just any failure.
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_TRUE(contains(result.err, expected)) << result.err;
    }
  }
}

TEST_F(StandInsTest, FixtureBundleAnswersThroughPlutil) {
  struct row {
    const char* name;
    bundleOptions options;
    std::string identifier;
    std::string version;  // empty: no version key, plutil fails
  };
  // Each options object starts from the defaults and changes one field.
  bundleOptions otherIdentifier, noVersion, script;
  otherIdentifier.identifier = "com.example.other";
  noVersion.versionKey = false;
  script.executable = "";
  const row rows[] = {
      {"defaults", {}, "com.holvirac.client", "2.0.0"},
      {"other identifier", otherIdentifier, "com.example.other", "2.0.0"},
      {"no version key", noVersion, "com.holvirac.client", ""},
      {"script executable", script, "com.holvirac.client", "2.0.0"},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string bundle = tmp.path + "/" + std::to_string(index++) + "/Holvirac.app";
    makeBundle(bundle, "2.0.0", r.options);
    auto key = [&](const std::string& name) {
      return runProgram(
          {standIn("plutil"), "-extract", name, "raw", "-o", "-", bundle + "/Contents/Info.plist"});
    };
    EXPECT_EQ(key("CFBundleIdentifier").out, r.identifier + "\n");
    processResult version = key("CFBundleShortVersionString");
    if (r.version.empty()) {
      EXPECT_NE(version.exitCode, 0);
    } else {
      EXPECT_EQ(version.out, r.version + "\n");
    }
    EXPECT_EQ(readFile(bundle + "/Contents/Resources/version"), "2.0.0");
    std::string executable = bundle + "/Contents/MacOS/Holvirac";
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits too, so the mode must be
    // exactly 0755.
    EXPECT_EQ(lstatOf(executable).st_mode & 07777, 0755u);
    // With an empty executable option the content is not compared with the test app; mode and a
    // zero exit are still required.
    if (!r.options.executable.empty()) {
      EXPECT_EQ(readFile(executable), readFile(BOOTSTRAP_TEST_APP));
    }
    EXPECT_EQ(runProgram({executable}).exitCode, 0);
  }
}

// A job made by the fixture builder passes the bootstrap's own verification.
TEST_F(StandInsTest, FixtureJobPassesVerification) {
  // Without the publisher program the job cannot be built, so the test is skipped rather than
  // failed.
  if (!exists(BOOTSTRAP_TEST_PUBLISHER)) GTEST_SKIP() << "update-publisher not installed yet";
  std::string image = sealedImage("2.0.0");
  // Plain and preview jobs go to separate data directories so that neither sees the other's files.
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "plain");
    jobOptions options;
    options.data = tmp.path + (preview ? "/data-preview" : "/data");
    options.id = kId;
    options.app = tmp.path + "/Applications/Holvirac.app";
    options.parent = 4242;
    options.image = image;
    options.version = "2.0.0";
    options.preview = preview;
    std::string job = makeJob(options);

    EXPECT_EQ(job, options.data + "/updates/mac/" + kId);
    // listing is sorted, so the expected names are given in alphabetical order.
    EXPECT_EQ(listing(job), (std::vector<std::string>{"job.json", "manifest.json", "manifest.sig",
                                                      "update.dmg"}));
    // job.json must match byte for byte, with the parent value written as a bare number.
    EXPECT_EQ(readFile(job + "/job.json"), std::string("{\"id\": \"") + kId + "\", \"app\": \"" +
                                               options.app + "\", \"data\": \"" + options.data +
                                               "\", \"parent\": 4242}");
    EXPECT_EQ(readFile(job + "/update.dmg"), readFile(image));
    // The signature file must be exactly 64 bytes.
    EXPECT_EQ(readFile(job + "/manifest.sig").size(), 64u);
    // The manifest must name the image, with "-preview" in the name only for preview jobs.
    EXPECT_TRUE(
        contains(readFile(job + "/manifest.json"), preview ? "Holvirac-2.0.0-macOS-x64-preview.dmg"
                                                           : "Holvirac-2.0.0-macOS-x64.dmg"));
    // verified gets the job directory and "1.0.0". On success it must report the image's version
    // 2.0.0; on failure its message is printed.
    auto verified = bootstrap::verified(job, "1.0.0");
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    EXPECT_EQ(verified->Version, "2.0.0");
  }
}

// SetUp installs a 2.0.0 bundle under Applications and creates an empty job directory named by
// kId.
struct TestAppTest : StandInsTest {
  std::string apps, bundle, data, job, log;
  void SetUp() override {
    apps = tmp.path + "/Applications";
    bundle = makeBundle(apps + "/Holvirac.app", "2.0.0");
    data = tmp.path + "/data";
    job = data + "/updates/mac/" + kId;
    // mkdir -p creates the missing parents. The path is single-quoted, so it must not itself
    // contain a quote.
    ASSERT_EQ(shell("mkdir -p '" + job + "'"), 0);
    log = tmp.path + "/app.log";
  }
  // The caller's map is taken by value. The log and data entries override any keys of the same
  // name.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more) {
    more["HOLVIRAC_TEST_LOG"] = log;
    more["HOLVIRAC_TEST_DATA"] = data;
    return more;
  }
};

TEST_F(TestAppTest, TicketRoleAnswersInTheJobDirectory) {
  std::string ticket = std::string("--holvirac-update-ticket=") + kId;
  std::string executable = bundle + "/Contents/MacOS/Holvirac";
  struct row {
    const char* mode;
    int exitCode;
    bool ready;
  };
  // Each row gives a ready mode, the exit code it must produce and whether "ready" must appear.
  const row rows[] = {{"exit", 0, true}, {"exit-without", 3, false}};
  // The bootstrap wrote "prepared" before it started the new version; readiness is
  // confirmed only for that version.
  writeFile(job + "/prepared", "2.0.0");
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    ::unlink((job + "/ready").c_str());
    ::unlink(log.c_str());
    // The third argument sets the working directory to Applications, and the first log line must
    // report it.
    processResult result =
        runProgram({executable, ticket}, env({{"HOLVIRAC_TEST_READY", r.mode}}), apps);
    EXPECT_EQ(result.exitCode, r.exitCode) << result.err;
    EXPECT_EQ(exists(job + "/ready"), r.ready);
    if (r.ready) {
      EXPECT_EQ(readFile(job + "/ready"), "2.0.0");
    }
    // The first log line is taken. If the log has no newline, find gives npos and substr keeps the
    // whole text.
    std::string first = readFile(log).substr(0, readFile(log).find('\n'));
    EXPECT_TRUE(first.starts_with("start pid=")) << first;
    EXPECT_TRUE(first.ends_with(" version=2.0.0 cwd=" + apps + " args=" + ticket)) << first;
  }

  // The default stays after "ready" until SIGTERM.
  ::unlink((job + "/ready").c_str());
  // No HOLVIRAC_TEST_READY is set, so the app runs in its default mode.
  BackgroundProcess app({executable, ticket}, env({}), apps);
  // Polls at most 600 times 50 ms, about 30 s, for "ready" to appear.
  for (int i = 0; i < 600 && !exists(job + "/ready"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(readFile(job + "/ready"), "2.0.0");
  // Still running 300 ms after writing "ready" shows it waits instead of exiting.
  EXPECT_EQ(app.waitExit(300ms), std::nullopt);
  app.signal(SIGTERM);
  auto status = app.waitExit(60s);
  ASSERT_TRUE(status.has_value());
  // A normal exit after SIGTERM shows the app handled the signal; the log line with its pid
  // confirms this at 495.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_TRUE(contains(readFile(log), "event pid=" + std::to_string(app.pid) + " got SIGTERM"));
}

TEST_F(TestAppTest, ParentRoleCommitsThePreparedVersion) {
  // A run that failed before "prepared" ends the wait.
  writeFile(job + "/error", "update canceled");
  // With only "error" present, the parent role ends with 1 and writes no commit.
  processResult failed = runProgram({BOOTSTRAP_TEST_APP, "--play-parent", job}, env({}));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_FALSE(exists(job + "/commit"));
  // The error file is removed so the rows below are not ended by it.
  ASSERT_EQ(::unlink((job + "/error").c_str()), 0);

  writeFile(job + "/prepared", "2.0.0");
  struct row {
    const char* mode;
    bool commits;
    std::string commit;
  };
  // "newline" must commit the version followed by a newline, and "never" must write no commit file
  // at all.
  const row rows[] = {{"now", true, "2.0.0"}, {"newline", true, "2.0.0\n"}, {"never", false, ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    ::unlink((job + "/commit").c_str());
    processResult result = runProgram({BOOTSTRAP_TEST_APP, "--play-parent", job},
                                      env({{"HOLVIRAC_TEST_HANDOFF", r.mode}}));
    // Every mode exits 0, including "never".
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(exists(job + "/commit"), r.commits);
    if (r.commits) {
      EXPECT_EQ(readFile(job + "/commit"), r.commit);
    }
  }
  // After the last row only "prepared" remains: no commit and no leftover temporary file.
  EXPECT_EQ(listing(job), (std::vector<std::string>{"prepared"}));  // no temporaries left
}

}  // namespace
