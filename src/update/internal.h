#pragma once
// Internal helpers shared by the update's files.
#include <cstdio>
#include <string>

#include "update/update.h"

namespace orvel::update {

inline std::FILE* outOf(const Deps& deps) { return deps.out != nullptr ? deps.out : stdout; }

inline void stepDone(const Deps& deps, std::string_view step) {
  if (deps.step) {
    deps.step(step);
  }
}

// The files beside the executable.
struct PendingPaths {
  std::string exe;
  std::string description;  // .orvel_update_info.json
  std::string pending;      // .orvel_update_pending
  std::string backup;       // <exe>.backup
  std::string fresh;        // <exe>.new
};
Result<PendingPaths> pendingPaths(const Deps& deps);

}  // namespace orvel::update
