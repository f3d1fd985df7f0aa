#pragma once
// Runs `promtool check metrics` (Debian's prometheus package) on a page of metrics: the
// parser and linter a Prometheus server applies to what it scrapes.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace orvel::testing {

struct PromtoolResult {
  bool passed = false;
  std::string output;
};

inline std::optional<std::string> PromtoolPath() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) {
      return std::string(p);
    }
  }
  return std::nullopt;
}

// nullopt when promtool is not installed.
inline std::optional<PromtoolResult> PromtoolCheck(const std::string& page) {
  auto tool = PromtoolPath();
  if (!tool) {
    return std::nullopt;
  }
  char path[] = "/tmp/orvel-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    return PromtoolResult{false, "mkstemp failed"};
  }
  ::close(fd);
  std::ofstream(path, std::ios::binary) << page;
  std::string cmd = *tool + " check metrics < " + path + " 2>&1";
  PromtoolResult r;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) {
      r.output.append(buf, n);
    }
    int status = ::pclose(f);
    r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::unlink(path);
  return r;
}

inline constexpr const char* kNoPromtool =
    "promtool is not installed (Debian package prometheus; scripts/setup-deps installs it)";

}  // namespace orvel::testing
