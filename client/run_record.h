// The record of a bootstrap run that the library's own watcher process keeps in the job
// directory: the bootstrap writes nothing before its preflight passes, so without this an
// application could not tell a refused or killed run from one still at work.
#pragma once

#include <cstdint>
#include <string_view>

namespace client {

// The first kRunLogCap bytes of what the bootstrap, and the application it relaunches,
// write to standard error. Every byte is also passed on to the starter's standard error.
inline constexpr std::string_view kRunLog = "bootstrap.log";
inline constexpr std::int64_t kRunLogCap = 65536;

// Written once, atomically, when the bootstrap has ended: how it ended.
inline constexpr std::string_view kRunEnd = "bootstrap.end";

}  // namespace client
