#pragma once
// Reading members of cloud JSON the way the cloud's own decoder does: an exact name first,
// else the first name equal without regard to ASCII case.
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::cloud::detail {

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member named key, or null.
inline const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    return &*it;
  }
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFoldAscii(m.key(), key)) {
      return &*m;
    }
  }
  return nullptr;
}

}  // namespace orvel::cloud::detail
