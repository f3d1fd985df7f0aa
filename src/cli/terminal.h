#pragma once
// Small terminal helpers for the interactive commands: a prompt that reads one word, a
// hidden read for passwords, and a scrolling selection menu. The terminal's settings are
// restored on every way out.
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

}  // namespace orvel::cli
