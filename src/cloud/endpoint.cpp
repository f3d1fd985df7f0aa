/*
 * Picks the API base address from the environment on each call, else the built-in one, and puts it
 * before paths.
 */
#include "cloud/endpoint.h"

#include <cstdlib>

#include "build_config.h"

namespace orvel::cloud {

std::string getAPIEndpoint() {
  const char* env = std::getenv("ORVEL_API_URL");
  if (env != nullptr && env[0] != '\0') {
    return env;
  }
  return orvel::build::kApiUrlDefault;
}

std::string getFullAPIUrl(std::string_view path) { return getAPIEndpoint() + std::string(path); }

}  // namespace orvel::cloud
