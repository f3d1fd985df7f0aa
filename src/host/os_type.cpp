/*
 * Works out what the host is from files on disk, and also renders byte counts. GetOSType tries two
 * marker files, then getLinuxType, which reads the release file and leaves the decision to
 * AnalysisOSRelease; an error from either becomes plain Linux. IsOpenFi takes a separate path and
 * asks a running system service. Nothing is cached, so each call looks at the host again.
 */
#include "host/os_type.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace orvel::host {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

std::string_view String(OSType type) {
  // The enum has a fixed int base, so a cast can give it a value with no enumerator; the range
  // check keeps the index inside the table.
  auto i = static_cast<int>(type);
  if (i < 0 || i >= static_cast<int>(kOSTypeTexts.size())) {
    return "Unknown";
  }
  return kOSTypeTexts[static_cast<size_t>(i)];
}

bool IsLinuxFamily(OSType type) {
  // Relies on the numeric order of OSType: 1 is Linux and 12 is PVE, while OpenWRT (14) and
  // Android (15) answer false. Renumbering the enum changes this result.
  auto i = static_cast<int>(type);
  return i >= 1 && i <= 12;
}

bool ExistFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

OSRelease AnalysisOSRelease(std::string_view content) {
  if (content.empty()) {
    return {OSType::Unknown, Error("/etc/os-release is empty")};
  }
  auto notFound = [&] {
    return OSRelease{OSType::Unknown, Error(fmt::format("ID not found in /etc/os-release: {}", content))};
  };
  size_t start = 0;
  // When the text ends in a newline, start reaches content.size(); substr still accepts that and
  // yields one last empty line.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The match is case-sensitive and at the line start, so VERSION_ID=12 is passed over.
    if (line.starts_with("ID")) {
      // Only this first "ID..." line counts, even when it is ID_LIKE.
      auto eq = line.find('=');
      if (eq == std::string_view::npos) {
        return notFound();
      }
      auto rest = line.substr(eq + 1);
      // The value is the second "="-separated part.
      std::string value = lower(rest.substr(0, rest.find('=')));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      struct Rule {
        std::string_view needle;
        OSType type;
      };
      static constexpr Rule kRules[] = {
          {"ubuntu", OSType::Ubuntu},     {"debian", OSType::Debian},   {"fedora", OSType::Fedora},
          {"centos", OSType::CentOS},     {"rhel", OSType::RHEL},       {"opensuse", OSType::OpenSUSE},
          {"sles", OSType::OpenSUSE},     {"arch", OSType::ArchLinux},  {"mint", OSType::Mint},
          {"manjaro", OSType::Manjaro},   {"openwrt", OSType::OpenWRT}, {"istoreos", OSType::OpenWRT},
          {"lede", OSType::OpenWRT},
      };
      // Substring search in table order, first hit wins: "opensuse-leap" gives OpenSUSE and
      // "linuxmint" gives Mint.
      for (const auto& rule : kRules) {
        if (contains(value, rule.needle)) {
          return {rule.type, Error()};
        }
      }
      return notFound();
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return notFound();
}

Result<OSType> getLinuxType(const HostPaths& paths) {
  std::string path = paths.At(paths.osRelease);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(fmt::format("open {}: {}", paths.osRelease, std::strerror(errno)));
  }
  std::stringstream ss;
  // Inserting an empty file sets failbit on ss, but str() still returns "", which
  // AnalysisOSRelease reports as an error.
  ss << in.rdbuf();
  auto r = AnalysisOSRelease(ss.str());
  if (r.error) {
    return r.error;
  }
  return r.type;
}

OSType GetOSType(const HostPaths& paths) {
  // Proxmox VE is built on Debian and its os-release says so, hence the marker files must be
  // tested before the text.
  if (ExistFile(paths.At(paths.synology))) {
    return OSType::Synology;
  }
  if (ExistFile(paths.At(paths.proxmoxVersion))) {
    return OSType::PVE;
  }
  auto t = getLinuxType(paths);
  if (!t.ok()) {
    LOG_INFO("getLinuxType error: {}", t.error().message());
    return OSType::Linux;
  }
  return t.value();
}

bool IsOpenFi(const HostPaths& paths, std::shared_ptr<CommandRunner> runner) {
  if (!ExistFile(paths.At("/bin/ubus"))) {
    return false;
  }
  if (!runner) {
    runner = DefaultRunner();
  }
  CommandSpec spec;
  spec.argv = {"ubus", "call", "system", "board"};
  CommandResult res = runner->Run(spec);
  if (res.error) {
    return false;
  }
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects along with
  // arrays and scalars.
  nlohmann::json board = nlohmann::json::parse(res.Output(), nullptr, false);
  if (!board.is_object()) {
    return false;
  }
  // A string hostname decides alone; model is read only when hostname is absent or not a string.
  if (auto it = board.find("hostname"); it != board.end() && it->is_string()) {
    return contains(lower(it->get<std::string>()), "openfi");
  }
  if (auto it = board.find("model"); it != board.end() && it->is_string()) {
    return contains(lower(it->get<std::string>()), "openfi");
  }
  return false;
}

std::string formatBytes(std::int64_t n) {
  if (n <= 0) {
    return "0.00 B";
  }
  double v = static_cast<double>(n);
  if (n < 1024) {
    return fmt::format("{:.2f} B", v);
  }
  // Units step by 1024, and the choice is made before rounding: 1048575 still prints as "1024.00
  // KB".
  if (n < 1048576) {
    return fmt::format("{:.2f} KB", v / 1024);
  }
  if (n < 1073741824) {
    return fmt::format("{:.2f} MB", v / 1048576);
  }
  return fmt::format("{:.2f} GB", v / 1073741824);
}

}  // namespace orvel::host
