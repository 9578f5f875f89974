// Clean-up actions: run last registered first, each exactly once.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace bootstrap {

// Actions run in reverse order of push, through runAll or the destructor; copying is deleted so
// one stack never runs an action twice.
struct cleanupStack {
  std::vector<std::function<void()>> actions;

  cleanupStack() = default;
  cleanupStack(const cleanupStack&) = delete;
  cleanupStack& operator=(const cleanupStack&) = delete;
  ~cleanupStack() { runAll(); }

  void push(std::function<void()> action) { actions.push_back(std::move(action)); }

  void runAll() {
    while (!actions.empty()) {
      // Popped before it runs, so an action that pushes another sees it run next and never reruns
      // itself.
      auto action = std::move(actions.back());
      actions.pop_back();
      action();
    }
  }
};

}  // namespace bootstrap
