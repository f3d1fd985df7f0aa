#pragma once
// Small terminal helpers for the interactive commands: a prompt that reads one word, a
// hidden read for passwords, and a scrolling selection menu. The terminal's settings are
// restored on every way out.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/result.h"

namespace orvel::cli {

// Prints prompt (no line end) and reads one line; returns its first blank-separated word.
// End of input gives "".
std::string getInput(const std::string& prompt, bool hidden = false);

enum class MenuOutcome { Chosen, Interrupted, EndOfInput };

struct MenuResult {
  MenuOutcome outcome = MenuOutcome::EndOfInput;
  int index = -1;
};

// Shows label and items, five visible at a time; arrows move, Enter chooses, Ctrl-C
// interrupts. Reads keys from in (raw mode while it is a terminal), draws on out.
Result<MenuResult> SelectMenu(const std::string& label, const std::vector<std::string>& items, int in = 0,
                              std::FILE* out = stdout);

// Asks label with a [Y/n] or [y/N] hint and reads one line from in: empty takes the default,
// y/yes and n/no (any case) answer, anything else asks again. End of input is the error "EOF",
// never an answer.
Result<bool> AskYesNo(const std::string& label, bool defaultYes, int in = 0, std::FILE* out = stdout);

// One line of a download's progress: a bar when the total is known, the bytes, the rate and
// the time left, e.g. "[=======>      ] 1.5 MiB / 3.0 MiB  512.0 KiB/s  剩余 3s".
std::string ProgressLine(std::int64_t got, std::int64_t total, double seconds, int width = 30);

// Redraws ProgressLine in place on a terminal, at most every 100 ms and once more at the end.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out = stdout);
  ~ProgressBar();  // Finish
  void Update(std::int64_t got, std::int64_t total);
  // Draws the last state and ends the line, if anything was drawn; later calls do nothing.
  void Finish();

 private:
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::int64_t got_ = 0;
  std::int64_t total_ = 0;
  bool drawn_ = false;
};

}  // namespace orvel::cli
