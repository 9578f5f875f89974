// Clean-up actions: run last registered first, each exactly once.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace bootstrap {

struct CleanupStack {
  std::vector<std::function<void()>> actions;

  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { runAll(); }

  void push(std::function<void()> action) { actions.push_back(std::move(action)); }

  void runAll() {
    while (!actions.empty()) {
      auto action = std::move(actions.back());
      actions.pop_back();
      action();
    }
  }
};

}  // namespace bootstrap
