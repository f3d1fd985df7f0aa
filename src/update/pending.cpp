#include "update/pending.h"

namespace orvel::update {

Error InstallPendingUpdate() { return {}; }

}  // namespace orvel::update
