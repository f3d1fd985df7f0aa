#include "util/report.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orvel {
namespace {

// A plain pointer: set before any constructor runs, read by every task without a lock.
constinit std::atomic<Reporter> reporter{nullptr};

}  // namespace

void SetReporter(Reporter r) { reporter.store(r); }

void Report(ReportKind kind, std::string_view text) {
  if (Reporter r = reporter.load()) {
    r(kind, text);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  if (kind == ReportKind::Fatal) {
    std::exit(1);
  }
}

}  // namespace orvel
