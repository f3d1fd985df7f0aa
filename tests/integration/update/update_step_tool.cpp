// Parks or installs an update for a given executable and stops dead at a named step, so a
// test can kill it there:
//   update_step_tool park <exe> <downloaded-file> <checksum> <platform-key> <step|->
//   update_step_tool install <exe> <step|->
// At the step it prints "AT <step>" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "update/update.h"

using namespace orvel;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: see source\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string exe = argv[2];
  std::string stopAt = argv[argc - 1];
  update::Deps deps;
  deps.selfExecutable = [exe] { return Result<std::string>(exe); };
  deps.restart = [] {};
  deps.step = [stopAt](std::string_view step) {
    if (step == stopAt) {
      std::printf("AT %s\n", stopAt.c_str());
      std::fflush(stdout);
      for (;;) {
        ::pause();
      }
    }
  };
  deps.out = stderr;
  if (mode == "park" && argc == 7) {
    update::UpdateResult r;
    r.HasUpdate = true;
    r.Downloaded = true;
    r.FilePath = argv[3];
    r.CurrentVer = "5.1.5";
    r.LatestVer = "5.2.0";
    r.Channel = "stable";
    r.PlatformKey = argv[5];
    update::FileInfo fi;
    fi.checksum = argv[4];
    r.VersionInfo.files[r.PlatformKey].incremental = fi;
    update::UpdateManager m("5.1.5", "stable", "/nonexistent/update", deps);
    Error err = m.AutoUpdate(r);
    std::printf("%s\n", err ? err.message().c_str() : "DONE");
    return err ? 1 : 0;
  }
  if (mode == "install" && argc == 4) {
    Error err = update::CheckAndInstallPendingUpdate(deps);
    std::printf("%s\n", err ? err.message().c_str() : "DONE");
    return err ? 1 : 0;
  }
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
