#pragma once
// User look-ups from /etc/passwd read directly: the C library's look-up goes through its
// name-service modules, which a static program cannot load on hosts without the same C
// library (OpenWrt, containers, old distributions).
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvel {

struct PasswdEntry {
  std::string name;
  std::string home;
};

// The entry of uid in the passwd-format text, or nullopt.
std::optional<PasswdEntry> FindPasswdEntry(std::string_view passwdText, uid_t uid);
// The entry of uid in /etc/passwd (or the file at path), or nullopt when there is none.
std::optional<PasswdEntry> LookUpUser(uid_t uid, const std::string& path = "/etc/passwd");

}  // namespace orvel
