// Stand-in `uci`: a uci-style configuration store in files under $FAKEUCI_DIR (see README.md).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A plain option holds one value, a list one or more in file order.
struct Option {
  std::string name;
  std::vector<std::string> values;
  // Decides whether saveStaged writes the keyword "list" or "option".
  bool isList = false;
};

struct Section {
  std::string type;
  std::string name;  // "" = anonymous
  std::vector<Option> options;
};

struct Config {
  std::vector<Section> sections;
};

// Gives an empty path when the variable is unset; main refuses to run in that case, so the other
// functions can rely on a usable folder. Below it, "config" holds committed files and "staged"
// holds changed ones.
fs::path storeDir() {
  const char* d = std::getenv("FAKEUCI_DIR");
  return d != nullptr ? fs::path(d) : fs::path();
}

// Returns the exit status, so a command can report and leave with a single return statement.
int fail(const std::string& what) {
  std::cerr << "uci: " << what << "\n";
  return 1;
}

// Allows ASCII letters, digits and the underscore. Dots and slashes are excluded, so a config name
// is a single path component and cannot clash with the separators in parsePath.
bool validName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A quote inside the value closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. words reads this form back.
std::string quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Splits "config zone 'lan'" style lines into words, undoing the quoting.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // inWord is tracked apart from cur, so that '' counts as an empty word instead of vanishing.
  bool inWord = false, inQuote = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inQuote) {
      if (c == '\'') {
        inQuote = false;
      } else {
        cur += c;
      }
    } else if (c == '\'') {
      // Quoted and unquoted pieces that touch form one word: 'it'\''s' collects it, then the
      // escaped quote, then s. Within quotes a backslash is an ordinary character.
      inQuote = inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) {
        out.push_back(cur);
        cur.clear();
        inWord = false;
      }
    } else {
      cur += c;
      inWord = true;
    }
  }
  // The last word has no blank after it and must be added here; an unclosed quote also ends with
  // the line.
  if (inWord) {
    out.push_back(cur);
  }
  return out;
}

// A staged file replaces the committed one as a whole; the two are not merged. Gives nullopt if
// the chosen file cannot be opened. Comments and unknown lines are not kept, so a later saveStaged
// writes the config without them.
std::optional<Config> load(const std::string& name) {
  fs::path staged = storeDir() / "staged" / name;
  fs::path committed = storeDir() / "config" / name;
  fs::path p = fs::exists(staged) ? staged : committed;
  std::ifstream in(p);
  if (!in) {
    return std::nullopt;
  }
  Config c;
  std::string line;
  while (std::getline(in, line)) {
    auto w = words(line);
    if (w.empty() || w[0][0] == '#') {
      continue;
    }
    if (w[0] == "config" && w.size() >= 2) {
      c.sections.push_back(Section{w[1], w.size() >= 3 ? w[2] : "", {}});
    } else if ((w[0] == "option" || w[0] == "list") && w.size() >= 3 && !c.sections.empty()) {
      auto& opts = c.sections.back().options;
      auto it = std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return o.name == w[1]; });
      // Repeated "list" lines with one name gather into a single Option, which keeps their order.
      if (w[0] == "list" && it != opts.end()) {
        it->values.push_back(w[2]);
      } else {
        opts.push_back(Option{w[1], {w[2]}, w[0] == "list"});
      }
    }
  }
  return c;
}

// Rewrites the complete config in the staged folder. The committed file is untouched until
// cmdCommit, while load already prefers this copy.
void saveStaged(const std::string& name, const Config& c) {
  fs::create_directories(storeDir() / "staged");
  std::ofstream out(storeDir() / "staged" / name, std::ios::trunc);
  for (const auto& s : c.sections) {
    out << "\nconfig " << s.type;
    // An anonymous section is written without a name, so it is still anonymous when loaded again.
    if (!s.name.empty()) {
      out << " " << quote(s.name);
    }
    out << "\n";
    for (const auto& o : s.options) {
      // A list becomes one line per value, which load joins together again.
      for (const auto& v : o.values) {
        out << "\t" << (o.isList ? "list " : "option ") << o.name << " " << quote(v) << "\n";
      }
    }
  }
}

// The name uci shows for section i: its own, or @type[index among its type].
std::string shownName(const Config& c, size_t i) {
  const auto& s = c.sections[i];
  if (!s.name.empty()) {
    return s.name;
  }
  // Named sections of the same type count too. With the types zone, rule, zone, an unnamed third
  // section is shown as @zone[1]; findSection counts in the same way.
  int idx = 0;
  for (size_t j = 0; j < i; ++j) {
    idx += c.sections[j].type == s.type ? 1 : 0;
  }
  return "@" + s.type + "[" + std::to_string(idx) + "]";
}

// An empty section means the whole config, and an empty option means the section itself.
struct Path {
  std::string config, section, option;
};

// config[.section[.option]]; section may be @type[index].
std::optional<Path> parsePath(const std::string& text) {
  Path p;
  auto dot = text.find('.');
  p.config = text.substr(0, dot);
  if (dot != std::string::npos) {
    auto rest = text.substr(dot + 1);
    // The search for the second dot starts at the closing bracket, if there is one.
    // "network.@iface[0].proto" gives "network", "@iface[0]" and "proto".
    size_t end = rest.find('.', rest.find(']') == std::string::npos ? 0 : rest.find(']'));
    p.section = rest.substr(0, end);
    if (end != std::string::npos) {
      p.option = rest.substr(end + 1);
      // Also rejects a path ending in a dot, since the option would be empty. The section's own
      // form is checked later, by findSection.
      if (!validName(p.option)) {
        return std::nullopt;
      }
    }
    if (p.section.empty()) {
      return std::nullopt;
    }
  }
  if (!validName(p.config)) {
    return std::nullopt;
  }
  return p;
}

// Index into c.sections; -1 when missing, -2 when the name is malformed.
int findSection(const Config& c, const std::string& section) {
  if (section[0] == '@') {
    auto open = section.find('[');
    auto close = section.find(']');
    // The closing bracket must be the last character, so text after the index makes the name
    // malformed.
    if (open == std::string::npos || close != section.size() - 1) {
      return -2;
    }
    std::string type = section.substr(1, open - 1);
    int idx = 0;
    try {
      size_t used = 0;
      idx = std::stoi(section.substr(open + 1, close - open - 1), &used);
      // stoi stops at the first character that is not part of a number, so "1x" has to be caught
      // by comparing lengths. An empty or too large number throws and is treated as malformed as
      // well.
      if (used != close - open - 1) {
        return -2;
      }
    } catch (...) {
      return -2;
    }
    if (!validName(type)) {
      return -2;
    }
    // Holds the positions in c.sections of the sections with this type, so the bracket index can
    // be turned into a real one.
    std::vector<int> of;
    for (size_t i = 0; i < c.sections.size(); ++i) {
      if (c.sections[i].type == type) {
        of.push_back(static_cast<int>(i));
      }
    }
    // Negative indexes count from the end: with three zones, @zone[-1] becomes 2, the last one.
    // @zone[-4] becomes -1 and is reported as missing.
    if (idx < 0) {
      idx += static_cast<int>(of.size());
    }
    return idx >= 0 && idx < static_cast<int>(of.size()) ? of[static_cast<size_t>(idx)] : -1;
  }
  if (!validName(section)) {
    return -2;
  }
  for (size_t i = 0; i < c.sections.size(); ++i) {
    if (c.sections[i].name == section) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Without onlyOption it prints the type line and all options; with it, just the matching option.
// No match prints nothing, so cmdShow checks beforehand that the option exists.
void showSection(const std::string& cfg, const Config& c, size_t i, const std::string& onlyOption = "") {
  std::string prefix = cfg + "." + shownName(c, i);
  if (onlyOption.empty()) {
    std::cout << prefix << "=" << c.sections[i].type << "\n";
  }
  for (const auto& o : c.sections[i].options) {
    if (!onlyOption.empty() && o.name != onlyOption) {
      continue;
    }
    std::cout << prefix << "." << o.name << "=";
    for (size_t k = 0; k < o.values.size(); ++k) {
      // Each value is quoted separately, so a list prints as 'a' 'b'. cmdGet prints the bare
      // values instead.
      std::cout << (k > 0 ? " " : "") << quote(o.values[k]);
    }
    std::cout << "\n";
  }
}

// Lists configs from both folders, so one that exists only as staged is included. The error code
// makes a missing folder count as empty instead of throwing.
std::vector<std::string> configNames() {
  std::vector<std::string> out;
  for (const char* sub : {"config", "staged"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storeDir() / sub, ec)) {
      out.push_back(e.path().filename().string());
    }
  }
  // unique removes only neighbouring duplicates, so the sort must come first; a config present in
  // both folders then appears once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int cmdShow(const std::vector<std::string>& args) {
  if (args.empty()) {
    for (const auto& name : configNames()) {
      auto c = load(name);
      // Testing c in the loop condition passes over a config that could not be loaded and goes on
      // with the next.
      for (size_t i = 0; c && i < c->sections.size(); ++i) {
        showSection(name, *c, i);
      }
    }
    return 0;
  }
  auto p = parsePath(args[0]);
  if (!p) {
    return fail("Invalid argument");
  }
  auto c = load(p->config);
  if (!c) {
    return fail("Entry not found");
  }
  if (p->section.empty()) {
    for (size_t i = 0; i < c->sections.size(); ++i) {
      showSection(p->config, *c, i);
    }
    return 0;
  }
  int i = findSection(*c, p->section);
  if (i < 0) {
    // Keeps the two failures of findSection apart: a malformed name is an invalid argument, a
    // missing section is not found.
    return fail(i == -2 ? "Invalid argument" : "Entry not found");
  }
  if (!p->option.empty()) {
    const auto& opts = c->sections[static_cast<size_t>(i)].options;
    if (std::none_of(opts.begin(), opts.end(), [&](const Option& o) { return o.name == p->option; })) {
      return fail("Entry not found");
    }
  }
  showSection(p->config, *c, static_cast<size_t>(i), p->option);
  return 0;
}

int cmdGet(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return fail("Invalid argument");
  }
  auto p = parsePath(args[0]);
  if (!p || p->section.empty()) {
    return fail("Invalid argument");
  }
  auto c = load(p->config);
  if (!c) {
    return fail("Entry not found");
  }
  int i = findSection(*c, p->section);
  if (i < 0) {
    return fail(i == -2 ? "Invalid argument" : "Entry not found");
  }
  const auto& s = c->sections[static_cast<size_t>(i)];
  // Without an option, the result is the section's type.
  if (p->option.empty()) {
    std::cout << s.type << "\n";
    return 0;
  }
  for (const auto& o : s.options) {
    if (o.name == p->option) {
      for (size_t k = 0; k < o.values.size(); ++k) {
        std::cout << (k > 0 ? " " : "") << o.values[k];
      }
      std::cout << "\n";
      return 0;
    }
  }
  return fail("Entry not found");
}

int cmdSet(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].find('=') == std::string::npos) {
    return fail("Invalid argument");
  }
  // Splits at the first equals sign, so the value may contain more of them: "a.b.c=x=y" stores
  // "x=y".
  auto eq = args[0].find('=');
  auto p = parsePath(args[0].substr(0, eq));
  std::string value = args[0].substr(eq + 1);
  if (!p || p->section.empty()) {
    return fail("Invalid argument");
  }
  auto c = load(p->config);
  if (!c) {
    return fail("Entry not found");
  }
  int i = findSection(*c, p->section);
  // Only a malformed name ends the command here. A missing section may still be created below.
  if (i == -2) {
    return fail("Invalid argument");
  }
  // Without an option the value is a section type. An existing section changes type and keeps its
  // options, and a missing named one is created. A missing @type[index] is an error, because it
  // gives no name to create.
  if (p->option.empty()) {
    if (!validName(value)) {
      return fail("Invalid argument");
    }
    if (i >= 0) {
      c->sections[static_cast<size_t>(i)].type = value;
    } else if (p->section[0] == '@') {
      return fail("Entry not found");
    } else {
      c->sections.push_back(Section{value, p->section, {}});
    }
  } else {
    if (i < 0) {
      return fail("Entry not found");
    }
    auto& opts = c->sections[static_cast<size_t>(i)].options;
    auto it = std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return o.name == p->option; });
    // The whole Option is replaced in place, so a former list becomes a single value and keeps its
    // position.
    if (it != opts.end()) {
      *it = Option{p->option, {value}, false};
    } else {
      opts.push_back(Option{p->option, {value}, false});
    }
  }
  saveStaged(p->config, *c);
  return 0;
}

// Appends an anonymous section to an existing config. The printed id is random and not stored; as
// the last of its type, the new section can be reached as @type[-1].
int cmdAdd(const std::vector<std::string>& args) {
  if (args.size() != 2 || !validName(args[0]) || !validName(args[1])) {
    return fail("Invalid argument");
  }
  auto c = load(args[0]);
  if (!c) {
    return fail("Entry not found");
  }
  c->sections.push_back(Section{args[1], "", {}});
  saveStaged(args[0], *c);
  std::mt19937 rng(std::random_device{}());
  char id[16];
  // The mask limits the number to six hex digits, so the text takes nine characters plus the
  // terminator and fits the buffer.
  std::snprintf(id, sizeof id, "cfg%06x", static_cast<unsigned>(rng() & 0xffffff));
  std::cout << id << "\n";
  return 0;
}

int cmdDelete(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return fail("Invalid argument");
  }
  auto p = parsePath(args[0]);
  if (!p || p->section.empty()) {
    return fail("Invalid argument");
  }
  auto c = load(p->config);
  if (!c) {
    return fail("Entry not found");
  }
  int i = findSection(*c, p->section);
  if (i < 0) {
    return fail(i == -2 ? "Invalid argument" : "Entry not found");
  }
  if (p->option.empty()) {
    // Later sections move up by one, so after deleting @zone[0] the former @zone[1] is addressed
    // as @zone[0].
    c->sections.erase(c->sections.begin() + i);
  } else {
    auto& opts = c->sections[static_cast<size_t>(i)].options;
    auto it = std::find_if(opts.begin(), opts.end(), [&](const Option& o) { return o.name == p->option; });
    // Returns before saveStaged, so a failed delete leaves no staged file behind.
    if (it == opts.end()) {
      return fail("Entry not found");
    }
    opts.erase(it);
  }
  saveStaged(p->config, *c);
  return 0;
}

// Without arguments it commits every known config. It stops at the first bad or missing name, and
// the configs handled before that stay committed. A config with nothing staged counts as success.
int cmdCommit(const std::vector<std::string>& args) {
  std::vector<std::string> names = args;
  if (names.empty()) {
    names = configNames();
  }
  for (const auto& name : names) {
    if (!validName(name)) {
      return fail("Invalid argument");
    }
    fs::path staged = storeDir() / "staged" / name;
    if (fs::exists(staged)) {
      // The rename replaces the committed file and removes the staged one in a single step, after
      // which load reads the committed copy.
      fs::rename(staged, storeDir() / "config" / name);
    } else if (!fs::exists(storeDir() / "config" / name)) {
      return fail("Entry not found");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first, since the call log and all commands build their paths from this folder.
  if (storeDir().empty()) {
    return fail("FAKEUCI_DIR not set");
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    // Adds one line per run before anything is interpreted, so options and failing commands are
    // logged too. Arguments are joined by single spaces without quotes, so one containing a space
    // looks like two.
    std::ofstream calls(storeDir() / "calls", std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) {
      calls << (i > 0 ? " " : "") << args[i];
    }
    calls << "\n";
  }
  // Options such as -q are accepted and ignored.
  while (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    // Only leading options are removed, so a value starting with a dash after the command is kept.
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::cerr << "Usage: uci [<options>] <command> [<arguments>]\n";
    return 1;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "show") {
    return cmdShow(args);
  }
  if (cmd == "get") {
    return cmdGet(args);
  }
  if (cmd == "set") {
    return cmdSet(args);
  }
  if (cmd == "add") {
    return cmdAdd(args);
  }
  if (cmd == "delete") {
    return cmdDelete(args);
  }
  if (cmd == "commit") {
    return cmdCommit(args);
  }
  // An unknown command gets the same usage text and status 1 as a missing one.
  std::cerr << "Usage: uci [<options>] <command> [<arguments>]\n";
  return 1;
}
