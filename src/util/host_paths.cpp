/*
 * Keeps one process-wide set of host paths behind a mutex; readers get a copy that later
 * replacements leave untouched.
 */
#include "util/host_paths.h"

#include <mutex>

namespace orvel {
namespace {
std::mutex mu;  // guards below
HostPaths current;
}  // namespace

HostPaths HostPaths::Default() {
  std::lock_guard lock(mu);
  return current;
}

void HostPaths::SetDefault(const HostPaths& paths) {
  std::lock_guard lock(mu);
  current = paths;
}

}  // namespace orvel
