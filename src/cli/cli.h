#pragma once
// The command-line face: the command table, its help text and dispatch.
#include <functional>
#include <map>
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
  // The command's table options that were given, by name: a switch maps to "true".
  std::map<std::string, std::string, std::less<>> options;
  // The exit status of an action that returns no error; actions whose outcome scripts read
  // (the --json forms, wait) set it. An error still ends with 1.
  mutable int exitStatus = 0;

  bool Has(std::string_view option) const { return options.contains(option); }
};

// An option of one command, as parsed and as offered by the shell completion.
struct CommandOption {
  std::string_view name;   // with its dashes: "--json"
  std::string_view usage;
  bool takesValue = false;
};

struct Command {
  std::string_view name;
  std::string_view usage;
  std::function<Error(const CommandContext&)> action;
  std::vector<CommandOption> options = {};
  std::vector<std::string_view> words = {};  // fixed argument words the completion offers
};

// The fifteen original commands in help order, then the later additions. An action not wired
// in by InstallActions fails with an error.
const std::vector<Command>& CommandTable();
// Replaces one command's action (later modules wire theirs in).
void SetAction(std::string_view name, std::function<Error(const CommandContext&)> action);

// The help text printed without a command.
std::string HelpText(const std::string& program);

// Parses and runs; returns the process exit status (0, 1 after a command error — logged
// at fatal level — or 3 for an unknown command).
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace orvel::cli
