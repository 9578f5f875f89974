// The library inside a host application that ignores SIGCHLD, or reaps every child in a
// handler: the calls that run a tool still learn its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.h"
#include "forked_body.h"
#include "holvirac/update_client.h"
#include "job_tree.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// The identifier of the installed bundle is read with plutil before anything is cleared.
TEST(ChildSignals, ClearingReadsTheInstalledIdentifier) {
  for (auto how : {childSignals::untouched, childSignals::ignored, childSignals::reapingHandler}) {
    SCOPED_TRACE(nameOf(how));
    TempDir tmp;
    const std::string data = tmp.path + "/data";
    const std::string app = tmp.path + "/Applications/Holvirac.app";
    const std::string job = data + "/updates/mac/" + kJobId;
    std::filesystem::create_directories(job);
    writeFile(job + "/error", "update canceled");
    makeBundle(app, "1.0.0");
    EXPECT_EQ(inForkedChild([&] {
                setChildSignals(how);
                hvu_clear_report report;
                hvu_error error;
                const hvu_status status =
                    hvu_clear_ended_jobs(data.c_str(), app.c_str(), &report, &error);
                return std::to_string(status) + " " + error.message + "|" +
                       std::to_string(report.jobs_removed) + "|" + report.note;
              }),
              "0 |1|");
    EXPECT_FALSE(exists(job));
  }
}

}  // namespace
