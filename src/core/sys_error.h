#pragma once
// errno as the lower-case text our error messages carry ("connection refused").
#include <cctype>
#include <cstring>
#include <string>

namespace orvel::core {

inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace orvel::core
