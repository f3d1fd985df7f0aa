#pragma once
// The run directory: ORVEL_DEBUG_RUN_DIR, or the folder of the executable (symlinks
// resolved). lib/ holds the core and the supervisor, res/ the configuration and the log.
#include <string>

namespace orvel {

std::string GetCurrentRunDir();
// The executable's own file: its resolved folder joined with the base name of argv[0].
std::string GetCurrentRunFile();
// lib/ and res/ below the run directory, created on demand (0755).
std::string LibPath();
std::string ResPath();
// Records argv[0] for GetCurrentRunFile; main() calls it first.
void SetProgramArg0(const std::string& arg0);

}  // namespace orvel
