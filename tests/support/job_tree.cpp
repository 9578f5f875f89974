/*
 * Builds a fixed layout of data, job and bundle directories under a root for bootstrap tests,
 * writing a minimal Info.plist and a job.json. It also runs the installed bootstrap with extra
 * arguments through runProgram.
 */
#include "job_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

std::string infoPlist(const std::map<std::string, std::string>& keys) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // Keys come out in the map's sorted order, and keys and values are inserted verbatim.
  for (const auto& [key, value] : keys) {
    text += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

std::string jobJson(const std::string& id, const std::string& app, const std::string& data,
                    long long parent) {
  // Values go in verbatim, so they must not contain a quote or backslash; parent is written as a
  // bare number.
  return "{\"id\":\"" + id + "\",\"app\":\"" + app + "\",\"data\":\"" + data +
         "\",\"parent\":" + std::to_string(parent) + "}";
}

jobTree makeJobTree(const std::string& root, const std::string& version) {
  jobTree tree;
  tree.root = root;
  tree.data = root + "/data";
  tree.apps = root + "/Applications";
  tree.app = tree.apps + "/Holvirac.app";
  tree.id = kJobId;
  tree.directory = tree.data + "/updates/mac/" + tree.id;
  tree.jobFile = tree.directory + "/job.json";
  // create_directories also makes root, data and updates/mac, and throws if it fails.
  std::filesystem::create_directories(tree.directory);
  std::filesystem::create_directories(tree.app + "/Contents");
  writeFile(tree.app + "/Contents/Info.plist",
            infoPlist({{"CFBundleIdentifier", "com.holvirac.client"},
                       {"CFBundleShortVersionString", version}}));
  // The parent is this test process's pid, so the job names a process that is still running.
  writeFile(tree.jobFile, jobJson(tree.id, tree.app, tree.data, ::getpid()));
  return tree;
}

std::string bootstrapProgram() {
  return std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/mac-bootstrap";
}

processResult runBootstrap(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env) {
  // The bootstrap path becomes argv[0], ahead of the caller's arguments.
  std::vector<std::string> argv = {bootstrapProgram()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, env);
}

}  // namespace testing_support
