// The configuration file: load, typed reads of every key, password read, write-back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "log/log.h"

using namespace orvel;

namespace {

// mkdtemp replaces the X characters in place, so the template has to be a writable array. The
// directory is unique, so parallel fuzz processes do not share a file.
std::string scratchFile() {
  char dir[] = "/tmp/orvel-fuzz-config-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::abort();
  }
  return std::string(dir) + "/orvelLogin.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (log::Configure(log::Options{}), true);  // no log output while fuzzing
  (void)quiet;
  // Made once per process; every input then overwrites the same file.
  static const std::string path = scratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::abort();
  }
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The config functions share state across calls, so it is reset before each load to keep a
  // result from depending on earlier inputs.
  config::ResetForTest();
  (void)config::LoadConf(path);
  // Each key is read as all three types, whatever the file holds, so mismatched types are covered
  // too.
  for (const char* key : {"forcedTransfer", "localUDPPort", "localIP", "autoStart", "serviceRun", "upnp",
                          "account_number", "password", "encryption", "accessRules"}) {
    (void)config::GetString(key);
    (void)config::GetBool(key);
    (void)config::GetInt(key);
  }
  (void)config::IsLoggedIn();
  (void)config::WriteAdvancedSettings("", "", "", "", "", "", "n");
  return 0;
}
