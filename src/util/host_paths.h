#pragma once
// Every host file and folder the program reads or changes, in one value, so tests can
// point them at a temporary tree. Defaults are the real locations.
#include <string>

namespace orvel {

struct HostPaths {
  std::string root;  // prefix for everything below; "" on a real host

  std::string etcOrvel = "/etc/orvel";
  std::string osRelease = "/etc/os-release";
  std::string synology = "/usr/syno";
  std::string proxmoxVersion = "/etc/pve/.version";
  std::string rcLocal = "/etc/rc.local";
  std::string systemdDir = "/etc/systemd/system";
  std::string initDir = "/etc/init.d";
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string machineIdFiles[3] = {"/var/lib/dbus/machine-id", "/etc/machine-id", "/var/machine-id"};
  // The OpenWrt configuration tool, looked up in PATH unless a path is given (not under root).
  std::string uciProgram = "uci";

  // root + path: the place a host path really lives for this value.
  std::string At(const std::string& path) const { return root + path; }

  // The process-wide value (real defaults unless a test or the lab replaced it).
  static HostPaths Default();
  static void SetDefault(const HostPaths& paths);
};

}  // namespace orvel
