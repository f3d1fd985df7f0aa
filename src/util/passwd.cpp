/*
 * Finds a user by scanning passwd-format text line by line, where the first line with the uid
 * wins. LookUpUser gives nullopt both for a file it cannot open and for an absent uid.
 */
#include "util/passwd.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvel {

std::optional<PasswdEntry> FindPasswdEntry(std::string_view text, uid_t uid) {
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string_view> f;
    std::size_t start = 0;
    // i runs one past the end so that the last field, which no colon closes, is pushed too.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ':') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (f.size() < 7 || f[0].empty()) {
      continue;
    }
    unsigned long id = 0;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), id);
    // The whole field must be numeric: "10x" is skipped, not read as 10.
    if (ec != std::errc() || p != f[2].data() + f[2].size() || f[2].empty() || id != uid) {
      continue;
    }
    return PasswdEntry{std::string(f[0]), std::string(f[5])};
  }
  return std::nullopt;
}

std::optional<PasswdEntry> LookUpUser(uid_t uid, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream all;
  all << in.rdbuf();
  return FindPasswdEntry(all.str(), uid);
}

}  // namespace orvel
