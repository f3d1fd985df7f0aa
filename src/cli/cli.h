#pragma once
// The command-line face: the command table, its help text and dispatch.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::cli {

inline constexpr std::string_view kDisplayName = "Orvel组网";

struct CommandContext {
  std::vector<std::string> args;  // the whole argument vector, program name first
  std::vector<std::string> rest;  // arguments after the command name
  std::string channel = "stable"; // update --channel
  bool autoUpdate = false;        // update --auto
};

struct Command {
  std::string_view name;
  std::string_view usage;
  std::function<Error(const CommandContext&)> action;
};

// The fifteen commands in help order. Actions not built yet do nothing and succeed.
const std::vector<Command>& CommandTable();
// Replaces one command's action (later modules wire theirs in).
void SetAction(std::string_view name, std::function<Error(const CommandContext&)> action);

// The help text printed without a command.
std::string HelpText(const std::string& program);

// Parses and runs; returns the process exit status (0, 1 after a command error — logged
// at fatal level — or 3 for an unknown command).
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace orvel::cli
