// The steps every system shares: write the definition and link it, run the system's tool,
// read the status from the tool's answer. What differs comes from each system's Steps.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

// Carries out the service operations common to the init systems, with the differences read from
// the Steps each one builds. Install writes the definition, links it and then runs the follow-up
// tools; Uninstall runs its first tools while the definition still exists, then deletes it. Tool
// lists run in order and stop at the first failure, and an empty list succeeds.
Error runAll(const Env& env, const std::vector<ToolCall>& calls) {
  for (const auto& call : calls) {
    if (Error err = run(env, call.program, call.args)) {
      return err;
    }
  }
  return {};
}

Error removeFile(const std::string& path, bool missingFails) {
  std::error_code ec;
  // remove returns false with no error code for a file that is not there, so a missing file needs
  // its own test.
  bool removed = std::filesystem::remove(path, ec);
  if (ec || (missingFails && !removed)) {
    return Error(fmt::format("remove {}: {}", path, ec ? ec.message() : "no such file or directory"));
  }
  return {};
}

}  // namespace

Error ToolService::Install() {
  auto path = definitionPath();
  if (!path.ok()) {
    return path.error();
  }
  // An existing definition is left untouched; it has to be uninstalled before a new one can be
  // written.
  if (fileExists(path.value())) {
    return Error(fmt::format("Init already exists: {}", path.value()));
  }
  Steps s = steps();
  if (!s.userRefused.empty() && c_.BoolOption("UserService")) {
    return Error(std::string(s.userRefused));
  }
  auto text = Definition();
  if (!text.ok()) {
    return text.error();
  }
  if (Error err = writeFile(env_, path.value(), text.value(), s.mode)) {
    return err;
  }
  for (const auto& link : s.links) {
    // With linksOptional set, a link that cannot be made for whatever reason is passed over and
    // the loop goes on.
    if (::symlink(path.value().c_str(), link.c_str()) != 0 && !s.linksOptional) {
      return Error(fmt::format("symlink {} {}: {}", path.value(), link, std::strerror(errno)));
    }
  }
  return runAll(env_, s.installed);
}

Error ToolService::Uninstall() {
  Steps s = steps();
  if (Error err = runAll(env_, s.beforeRemove)) {
    return err;
  }
  auto path = definitionPath();
  if (!path.ok()) {
    return path.error();
  }
  if (Error err = removeFile(path.value(), s.missingFails)) {
    return err;
  }
  if (s.linksRemoved) {
    for (const auto& link : s.links) {
      if (Error err = removeFile(link, s.missingFails)) {
        return err;
      }
    }
  }
  return runAll(env_, s.removed);
}

Error ToolService::Start() {
  Steps s = steps();
  return run(env_, s.start.program, s.start.args);
}

Error ToolService::Stop() {
  Steps s = steps();
  return run(env_, s.stop.program, s.stop.args);
}

Error ToolService::Restart() {
  Steps s = steps();
  // Systems without a restart call of their own get a stop, a pause and a start.
  if (!s.restart) {
    return stopPauseStart();
  }
  return run(env_, s.restart->program, s.restart->args);
}

Result<Status> ToolService::GetStatus() {
  Steps s = steps();
  if (!s.status) {
    return Error(std::string(kErrNotInstalled));
  }
  // Without the definition there is nothing to ask the tool about (`service` answers an
  // unknown name with a failure of its own).
  auto path = definitionPath();
  if (!path.ok()) {
    return path.error();
  }
  if (!fileExists(path.value())) {
    return Error(std::string(kErrNotInstalled));
  }
  const StatusQuery& q = *s.status;
  auto r = runCommand(env_, q.call.program, true, q.call.args);
  // Some tools report a stopped service through a non-zero exit code. With OrExit3, code 3 still
  // counts as an answer and its output is read, while code 1 returns the error.
  bool answered = (q.answers == StatusExits::Any && r.exitCode >= 0) ||
                  (q.answers == StatusExits::OrExit3 && r.exitCode == 3);
  if (r.err && !answered) {
    return r.err;
  }
  // Only the start of the output is compared, so a line break or further text after the word does
  // no harm.
  if (r.output.rfind(q.running, 0) == 0) {
    return Status::Running;
  }
  if (r.output.rfind(q.stopped, 0) == 0) {
    return Status::Stopped;
  }
  return Error(std::string(kErrNotInstalled));
}

}  // namespace orvel::service
