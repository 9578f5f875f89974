// A rotation of the release key through the installed bootstrap and real images: the release
// that ships the new key is signed with the old one; after it, only the new key counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_config.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kKeys = std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/";
const std::string kKeyA = kKeys + "update-test-private.pem";
const std::string kKeyB = kKeys + "rotation-test-private.pem";

// Puts `program` into the bundle as its bootstrap, Contents/Helpers/mac-bootstrap, and seals
// the bundle again.
void shipBootstrap(const std::string& bundle, const std::string& program) {
  fs::create_directories(bundle + "/Contents/Helpers");
  const std::string helper = bundle + "/Contents/Helpers/mac-bootstrap";
  fs::copy_file(program, helper);
  ::chmod(helper.c_str(), 0755);
  sealBundle(bundle);
}

// Points the sandbox at a new job: release `version` in a fresh image, signed with `key`,
// started by the bundle's own bootstrap, with a running application that hands off.
void nextJob(updateSandbox& box, const std::string& id, const std::string& version,
             const std::string& key) {
  box.killApplications();
  box.parent.reset();
  fs::remove(box.root + "/bootstrap.out");  // a run appends its output to it
  box.id = id;
  box.directory = box.data + "/updates/mac/" + id;
  box.jobFile = box.directory + "/job.json";
  box.options.targetVersion = version;
  box.options.key = key;
  box.image = box.root + "/update-" + version + "-" + id + ".img";
  const std::string imageRoot = box.root + "/image-" + id;
  fs::create_directories(imageRoot);
  makeBundle(imageRoot + "/Holvirac.app", version);
  makeImage(box.image, imageRoot);
  box.bootstrap = box.app + "/Contents/Helpers/mac-bootstrap";
  box.installedSnapshot = treeSnapshot(box.app);
  box.startParent("now");
}

TEST(ReleaseKeyRotation, TheNewKeyTravelsInAnUpdateSignedWithTheOld) {
  if (bootstrap::kUpdateKeyPem != readFile(kKeys + "update-test-public.pem"))
    GTEST_SKIP() << "built with another update key";
  // 1.0.0 ships the bootstrap built with key A; 1.1.0 the one built with key B.
  sandboxOptions options;
  options.fillImage = [](const std::string& imageRoot) {
    bundleOptions unsealed;
    unsealed.seal = false;
    shipBootstrap(makeBundle(imageRoot + "/Holvirac.app", "1.1.0", unsealed),
                  BOOTSTRAP_TEST_KEY_B_BOOTSTRAP);
  };
  updateSandbox box(options);
  // The build directory's program, as key B's is: on Linux the installed one finds its tools
  // beside the place it was installed in, not inside a bundle.
  shipBootstrap(box.app, BOOTSTRAP_TEST_BUILD_BOOTSTRAP);
  box.bootstrap = box.app + "/Contents/Helpers/mac-bootstrap";
  box.installedSnapshot = treeSnapshot(box.app);

  // 1.0.0 -> 1.1.0, signed with A: taken as any update.
  box.startParent("now");
  auto rotated = box.runUpdate();
  ASSERT_EQ(rotated.exitCode, 0) << rotated.output;
  EXPECT_EQ(rotated.output, "");
  ASSERT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_EQ(readFile(box.app + "/Contents/Helpers/mac-bootstrap"),
            readFile(BOOTSTRAP_TEST_KEY_B_BOOTSTRAP));

  // 1.2.0 signed with A: refused by 1.1.0's bootstrap, nothing moved.
  nextJob(box, "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "1.2.0", kKeyA);
  auto refused = box.runUpdate();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.output, "bootstrap failed: update signature invalid\n");
  EXPECT_EQ(readFile(box.directory + "/error"), "update signature invalid");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");

  // 1.2.0 signed with B: installs.
  nextJob(box, "2c3d4e5f-6071-4b8c-9dae-1f2a3b4c5d6e", "1.2.0", kKeyB);
  auto updated = box.runUpdate();
  EXPECT_EQ(updated.exitCode, 0) << updated.output;
  EXPECT_EQ(updated.output, "");
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.2.0");
  EXPECT_TRUE(mountsUnder(box.root).empty());
}

}  // namespace
}  // namespace testing_support
