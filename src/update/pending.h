#pragma once
// Installation of an update parked by an earlier run; called first thing at every start.
#include "util/result.h"

namespace orvel::update {

// Installs a parked update if there is one. Self-update is not built yet: nothing is ever
// parked, so this succeeds without doing anything.
Error InstallPendingUpdate();

}  // namespace orvel::update
