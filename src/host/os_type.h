#pragma once
// Which operating system or appliance family the host is, and a few small host facts.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/command_runner.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::host {

enum class OSType : int {
  Windows = 0,
  Linux = 1,
  Synology = 2,
  Debian = 3,
  Ubuntu = 4,
  Fedora = 5,
  CentOS = 6,
  RHEL = 7,
  OpenSUSE = 8,
  ArchLinux = 9,
  Mint = 10,
  Manjaro = 11,
  PVE = 12,
  MacOS = 13,
  OpenWRT = 14,
  Android = 15,
  IOS = 16,
  Unknown = 17,
};

inline constexpr std::array<std::string_view, 18> kOSTypeTexts = {
    "Windows", "Linux",     "Synology", "Debian", "Ubuntu",  "Fedora",  "CentOS", "RHEL", "OpenSUSE",
    "ArchLinux", "Mint",    "Manjaro",  "PVE",    "MacOS",   "OpenWRT", "Android", "iOS", "Unknown"};

// The display text (also what the cloud is told); "Unknown" for values outside the table.
std::string_view String(OSType type);
// True for the ordinary Linux distributions (1..12).
bool IsLinuxFamily(OSType type);

// Synology, then Proxmox, then /etc/os-release; falls back to Linux. Never fails.
OSType GetOSType(const HostPaths& paths = HostPaths::Default());
// Reads os-release under paths and classifies it.
Result<OSType> getLinuxType(const HostPaths& paths = HostPaths::Default());
// Classifies os-release text by its first line beginning with "ID"; Unknown with an error when
// that line names no known family.
struct OSRelease {
  OSType type = OSType::Unknown;
  Error error;
};
OSRelease AnalysisOSRelease(std::string_view content);

// Whether the host is an OpenFi router (asks `ubus call system board`).
bool IsOpenFi(const HostPaths& paths = HostPaths::Default(), std::shared_ptr<CommandRunner> runner = nullptr);

// Whether the file status of path can be read.
bool ExistFile(const std::string& path);

// "512.00 B", "1.50 KB", "3.25 GB"; zero and negative values give "0.00 B".
std::string formatBytes(std::int64_t n);

}  // namespace orvel::host
