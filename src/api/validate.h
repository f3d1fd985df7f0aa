#pragma once
// Validators of the advanced-settings form. Each accepts the empty text and returns the
// error text the reply and the log carry.
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel::api {

Error validateForcedTransfer(std::string_view text);
Error validatePort(std::string_view text);
Error validateIP(std::string_view text);
Error validateBoolString(std::string_view text);

}  // namespace orvel::api
