// A job directory, data directory and installed bundle in a temporary tree, and a way
// to run the installed bootstrap against them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

inline constexpr const char* kJobId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The minimal XML Info.plist the stand-in plutil reads.
std::string infoPlist(const std::map<std::string, std::string>& keys);

// {"id":…,"app":…,"data":…,"parent":…} with the given values.
std::string jobJson(const std::string& id, const std::string& app, const std::string& data,
                    long long parent);

struct jobTree {
  std::string root;
  std::string data;       // ROOT/data
  std::string apps;       // ROOT/Applications
  std::string app;        // ROOT/Applications/Holvirac.app
  std::string id;         // kJobId
  std::string directory;  // DATA/updates/mac/ID
  std::string jobFile;    // DIRECTORY/job.json
};

// Creates the tree under `root` with a bare bundle (Info.plist only) of `version` and a
// job file naming this test process as the parent.
jobTree makeJobTree(const std::string& root, const std::string& version = "1.0.0");

// Path of the installed bootstrap under test.
std::string bootstrapProgram();

// Runs the installed bootstrap with `arguments` after argv[0].
processResult runBootstrap(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env = {});

}  // namespace testing_support
