/*
 * Reads server addresses from KEY=value files that the CTest fixtures write into
 * BOOTSTRAP_TEST_HTTPS_DIR, and builds the paths of the shared document root and CA files there.
 * Each lookup rereads its file. A missing file records a gtest failure and yields an empty string,
 * so the test keeps running but is marked failed.
 */
#include "https_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace testing_support {
namespace {

// The KEY=value lines of one of the fixture's files, or nothing (after failing the test).
std::map<std::string, std::string> readEnvironment(const std::string& name,
                                                   const std::string& fixture) {
  const std::string path = std::string(BOOTSTRAP_TEST_HTTPS_DIR) + "/" + name;
  std::ifstream in(path);
  std::map<std::string, std::string> values;
  // ADD_FAILURE does not return from the test, so callers receive an empty map.
  if (!in) {
    ADD_FAILURE() << "no " << path << ": run this test through ctest, which starts the " << fixture
                  << " fixture";
    return values;
  }
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may itself contain '='. Lines without '=' are skipped,
    // and a repeated key keeps its last value.
    if (const auto equals = line.find('='); equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string nginxValue(const std::string& key) {
  // operator[] on the temporary map gives an empty string for a missing key.
  return readEnvironment("nginx.env", "https_server")[key];
}
std::string faultValue(const std::string& key) {
  return readEnvironment("faults.env", "fault_server")[key];
}

}  // namespace

// Only a URL is read from a file; the paths below are fixed under the build's HTTPS directory.
std::string baseUrl() { return nginxValue("HTTPS_SERVER_URL"); }
// Both fixtures make these before their server starts.
std::string documentRoot() { return std::string(BOOTSTRAP_TEST_HTTPS_DIR) + "/root"; }
std::string caFile() { return std::string(BOOTSTRAP_TEST_HTTPS_DIR) + "/tls/ca.pem"; }
std::string otherCaFile() { return std::string(BOOTSTRAP_TEST_HTTPS_DIR) + "/tls/other-ca.pem"; }
std::string faultServerUrl() { return faultValue("FAULT_SERVER_URL"); }
std::string faultServerOtherCaUrl() { return faultValue("FAULT_SERVER_OTHER_CA_URL"); }
std::string faultServerWrongNameUrl() { return faultValue("FAULT_SERVER_WRONG_NAME_URL"); }
std::string faultServerSilentUrl() { return faultValue("FAULT_SERVER_SILENT_URL"); }

}  // namespace testing_support
