// Running part of a test in a forked child of the test, where it may change what the process
// owns (its SIGCHLD handling, its standard descriptors, its environment) as a host
// application would, while the test's own process stays as it was.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// How a host application may treat SIGCHLD.
enum class childSignals {
  untouched,
  ignored,         // SIG_IGN: the system reaps every child at once
  reapingHandler,  // a handler that calls waitpid(-1) until nothing is left
};
void setChildSignals(childSignals how);

// A name for a row of a table of cases.
const char* nameOf(childSignals how);

// Runs `body` in a forked child and returns the text it returned. The child ends with
// _exit, so nothing of the test's runs twice.
std::string inForkedChild(const std::function<std::string()>& body);

}  // namespace testing_support
