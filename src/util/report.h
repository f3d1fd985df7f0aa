#pragma once
// util sits below the logger, so what its own code has to report goes up through one hook the
// program sets at start (orvel's main sends it to the log). Unset: standard error.
#include <string_view>

namespace orvel {

enum class ReportKind {
  // An exception escaped a task: its what(), or "unknown exception". Reported on the task's
  // thread inside the handler, so a stack taken there shows where the task was.
  TaskFailure,
  Panic,  // of the highest severity; the code that reported it goes on
  Fatal,  // the process cannot go on: it exits with status 1 once the reporter returns
};

using Reporter = void (*)(ReportKind kind, std::string_view text);

// Set once, before any task starts; null goes back to standard error. Thread-safe.
void SetReporter(Reporter reporter);
// Hands text to the reporter; after Fatal the process exits with status 1.
void Report(ReportKind kind, std::string_view text);

}  // namespace orvel
