/*
 * Picks the init system of the host and turns a Config into a definition file for it. Systems
 * lists the candidates, ChooseSystem takes the first that detects itself, and New makes its
 * Service, which Control drives by action name or Run keeps alive until a stop is asked for. A
 * definition is made by renderDefinition: words checked, baseData collected, then Render fills the
 * mustache template with the quoting functions offered as sections. Tools, PATH lookup and the
 * stop wait go through Env, whose hooks must be set, so WithDefaults comes first.
 */
#include "service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/internal.h"
#include "util/read_file.h"

namespace orvel::service {
namespace fs = std::filesystem;

// A value stored under the key with another type counts as absent and gives the fallback; nothing
// is converted. The two readers below do the same.
bool Config::BoolOption(const std::string& key, bool fallback) const {
  auto it = Option.find(key);
  if (it != Option.end()) {
    if (const bool* b = std::get_if<bool>(&it->second)) {
      return *b;
    }
  }
  return fallback;
}

std::int64_t Config::IntOption(const std::string& key, std::int64_t fallback) const {
  auto it = Option.find(key);
  if (it != Option.end()) {
    if (const std::int64_t* v = std::get_if<std::int64_t>(&it->second)) {
      return *v;
    }
  }
  return fallback;
}

std::string Config::StringOption(const std::string& key, const std::string& fallback) const {
  auto it = Option.find(key);
  if (it != Option.end()) {
    // A text that is set but empty is returned as it is, not replaced by the fallback.
    if (const std::string* v = std::get_if<std::string>(&it->second)) {
      return *v;
    }
  }
  return fallback;
}

namespace {

bool lookPathReal(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p != nullptr ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry means the current directory, as in the shell.
    if (dir.empty()) {
      dir = ".";
    }
    std::string f = dir + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. One execute bit of any class is
    // enough; whether this user may run it is not asked.
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return true;
    }
  }
  return false;
}

// Both signals must already be blocked in every thread, as main does when started without an
// action; otherwise their default action could end the process before sigwait takes them.
void waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

}  // namespace

// Works on a copy and fills only what is unset, so hooks the caller supplied stay and a second
// call changes nothing that is already set.
Env Env::WithDefaults() const {
  Env e = *this;
  if (!e.runner) {
    e.runner = host::DefaultRunner();
  }
  if (!e.lookPath) {
    e.lookPath = lookPathReal;
  }
  if (e.selfPath.empty()) {
    std::error_code ec;
    e.selfPath = fs::read_symlink("/proc/self/exe", ec).string();
  }
  if (!e.waitForStop) {
    e.waitForStop = waitForSignal;
  }
  return e;
}

std::string Cmd(const std::string& s) {
  // Inside double quotes the shell still expands $ and ` and reads \ as an escape.
  std::string out = "\"";
  // For example, a"$b becomes "a\"\$b", which the shell reads back as the original text.
  for (char ch : s) {
    if (ch == '"' || ch == '$' || ch == '`' || ch == '\\') {
      out += '\\';
    }
    out += ch;
  }
  return out + "\"";
}

// Only spaces change: /opt/my app becomes /opt/my\x20app.
std::string CmdEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == ' ') {
      out += "\\x20";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// For words that stand without quotes in a unit file, so a space has to be written as \x20. A
// percent sign is doubled because systemd would take it as the start of a specifier.
std::string SystemdEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case ' ': out += "\\x20"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '%': out += "%%"; break;
      default: out += ch;
    }
  }
  return out;
}

// For words inside double quotes, where spaces may stay. The dollar is doubled as well, since
// systemd expands variables in command lines: 50% $x becomes "50%% $$x".
std::string SystemdQuote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += ch;
    }
  }
  return out + "\"";
}

bool HasControlCharacter(const std::string& s) {
  for (char ch : s) {
    // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed,
    // and so count as control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

Result<std::string> Render(const std::string& tmpl, const TemplateData& values) {
  using kainjow::mustache::data;
  kainjow::mustache::mustache m(tmpl);
  if (!m.is_valid()) {
    return Error(m.error_message());
  }
  // Definitions are not HTML.
  m.set_custom_escape([](const std::string& s) { return s; });
  data d;
  // An empty text is left out so that {{#X}} skips it (mustache counts "" as true).
  for (const auto& [k, v] : values.text) {
    if (!v.empty()) {
      d.set(k, v);
    }
  }
  for (const auto& [k, v] : values.flags) {
    d.set(k, v ? data::type::bool_true : data::type::bool_false);
  }
  for (const auto& [k, v] : values.lists) {
    data list{data::type::list};
    for (const auto& item : v) {
      list.push_back(data(item));
    }
    d.set(k, list);
  }
  // Inside the EnvVars section each item's Name hides the service's Name.
  data env{data::type::list};
  for (const auto& [name, value] : values.env) {
    data item;
    item.set("Name", name);
    item.set("Value", value);
    env.push_back(item);
  }
  d.set("EnvVars", env);
  // A section function gets its text unrendered, so it renders first and quotes the result;
  // quoting first would leave the inserted value unquoted. With nested sections the inner one is
  // therefore applied before the outer.
  d.set("cmd", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
          return Cmd(render(text, false));
        }});
  d.set("cmdEscape", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
          return CmdEscape(render(text, false));
        }});
  d.set("shq", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
          return ShellQuote(render(text, false));
        }});
  d.set("systemdEscape", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
          return SystemdEscape(render(text, false));
        }});
  d.set("systemdQuote", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
          return SystemdQuote(render(text, false));
        }});
  std::string out = m.render(d);
  // Asked again, as rendering can fail too, after the template itself was parsed.
  if (!m.is_valid()) {
    return Error(m.error_message());
  }
  return out;
}

std::vector<std::shared_ptr<System>> Systems(const Env& env) {
  Env e = env.WithDefaults();
  // The order is the priority, as ChooseSystem stops at the first match: a host that fits both
  // OpenRC and procd gets OpenRC. Defaults are set before, because the detectors call lookPath.
  return {NewSystemd(e), NewUpstart(e), NewOpenRC(e), NewRCS(e), NewProcd(e), NewSystemV(e)};
}

std::shared_ptr<System> ChooseSystem(const std::vector<std::shared_ptr<System>>& systems) {
  for (const auto& s : systems) {
    if (s->Detect()) {
      return s;
    }
  }
  // New turns the null into its "no system detected" error, so callers need not test for it.
  return nullptr;
}

Result<std::unique_ptr<Service>> New(const std::shared_ptr<System>& system, Interface* i, const Config& c) {
  if (c.Name.empty()) {
    return Error(std::string(kErrNameFieldRequired));
  }
  if (!system) {
    return Error(std::string(kErrNoServiceSystemDetected));
  }
  return system->New(i, c);
}

Result<std::string> RenderDefinition(const System& system, const Config& c) {
  // Run is what calls the Interface, so null will do for rendering. This goes to the system
  // directly and skips the check for an empty name in New.
  auto s = system.New(nullptr, c);
  if (!s.ok()) {
    return s.error();
  }
  auto* base = dynamic_cast<BaseService*>(s.value().get());
  if (base == nullptr) {
    return Error("no definition");
  }
  return base->Definition();
}

Error Control(Service& s, const std::string& action) {
  Error err;
  if (action == "start") {
    err = s.Start();
  } else if (action == "stop") {
    err = s.Stop();
  } else if (action == "restart") {
    err = s.Restart();
  } else if (action == "install") {
    err = s.Install();
  } else if (action == "uninstall") {
    err = s.Uninstall();
  } else {
    // An unknown action gets the same "Failed to" prefix below as a failed one. status is not
    // known here; main answers it before calling Control.
    err = Error(fmt::format("Unknown action {}", action));
  }
  if (err) {
    return Error(fmt::format("Failed to {} {}: {}", action, s.String(), err.message()));
  }
  return {};
}

// ---- shared helpers ----

ToolRun runCommand(const Env& env, const std::string& program, bool readStdout, const std::vector<std::string>& args) {
  // The program becomes argv[0] and each argument stays one word; no shell command line is put
  // together here.
  host::CommandSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = env.toolTimeout;
  auto r = env.runner->Run(spec);
  ToolRun out;
  if (readStdout) {
    out.output = r.Output();
    // Ends the last line again; a tool that printed nothing leaves output empty.
    if (!r.stdoutLines.empty()) {
      out.output += "\n";
    }
  }
  out.exitCode = r.exitCode;
  // A positive code is the tool's own answer and is kept for callers that read a meaning from it,
  // such as 3 for stopped. A negative one means there was no such answer, so the message names the
  // program.
  if (r.exitCode > 0) {
    out.err = r.error ? r.error : Error(fmt::format("exit status {}", r.exitCode));
  } else if (r.exitCode < 0) {
    out.err = Error(fmt::format("\"{}\" failed: {}", program, r.error ? r.error.message() : "unknown"));
  }
  return out;
}

Error run(const Env& env, const std::string& program, const std::vector<std::string>& args) {
  return runCommand(env, program, false, args).err;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link exists here too, in line with
  // writeFile, which refuses it.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> readFile(const std::string& path) {
  // inittab and /proc entries are small; the bound only keeps an odd file from filling memory.
  constexpr std::size_t kLimit = 1 << 20;
  return ReadFileUpTo(path, kLimit);
}

Error writeFile(const Env& env, const std::string& path, const std::string& content, mode_t mode) {
  // Created private and set to its final mode before a byte is written: a script the init
  // system runs as root is never writable by others, not even for a moment.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return Error(fmt::format("chmod {}: {}", path, std::strerror(e)));
  }
  // The hook sees the file with its final mode and still empty.
  if (env.onDefinitionCreated) {
    env.onDefinitionCreated(path);
  }
  // write may take only part of the data, so the offset moves on by what was accepted until all of
  // it is out.
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int e = errno;
      ::close(fd);
      return Error(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) {
    return Error(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return {};
}

std::string trimSpace(std::string s) {
  auto issp = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!s.empty() && issp(s.back())) {
    s.pop_back();
  }
  std::size_t i = 0;
  while (i < s.size() && issp(s[i])) {
    ++i;
  }
  return s.substr(i);
}

// Within a container the answer is yes; otherwise a parent with process id 1 means no, and any
// other parent is judged by its name.
Result<bool> isInteractive(const Env& env) {
  auto cg = readFile(env.paths.At(env.paths.proc + "/1/cgroup"));
  if (!cg.ok()) {
    return cg.error();
  }
  std::istringstream in(cg.value());
  std::string line;
  for (int i = 0; i < 6 && std::getline(in, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) {
      return true;
    }
  }
  pid_t ppid = ::getppid();
  if (ppid == 1) {
    return false;
  }
  auto stat = readFile(env.paths.At(env.paths.proc + "/" + std::to_string(ppid) + "/stat"));
  if (!stat.ok()) {
    return stat.error();
  }
  const std::string& s = stat.value();
  // The name stands in parentheses and may contain some itself, hence the first opening and the
  // last closing one: 812 (a (b)) S gives a (b).
  auto open = s.find('(');
  auto close = s.rfind(')');
  std::string name = open != std::string::npos && close != std::string::npos && close > open
                         ? s.substr(open + 1, close - open - 1)
                         : "";
  // A systemd user manager is not process 1, so it is recognised by name. A name that could not be
  // read out is empty and counts as interactive.
  return name != "systemd";
}

std::string templateFor(const Config& c, const std::string& optionKey, const std::string& builtin) {
  std::string custom = c.StringOption(optionKey);
  // An empty replacement counts as none, so a definition is never rendered from an empty custom
  // template.
  return custom.empty() ? builtin : custom;
}

Error BaseService::Run() {
  // Start has to return for the wait to begin, so the Interface must do its lasting work
  // elsewhere. If it fails, Stop is not called.
  if (Error err = i_->Start(*this)) {
    return err;
  }
  auto it = c_.Option.find("RunWait");
  // RunWait replaces the wait for signals; a value of another type or an empty function is passed
  // over.
  const std::function<void()>* wait = it != c_.Option.end() ? std::get_if<std::function<void()>>(&it->second) : nullptr;
  if (wait != nullptr && *wait) {
    (*wait)();
  } else {
    env_.waitForStop();
  }
  return i_->Stop(*this);
}

std::string BaseService::execPath() const {
  if (!c_.Executable.empty()) {
    std::error_code ec;
    // The init system starts the program from a folder of its own, so a relative path is resolved
    // now, against the current one.
    return fs::absolute(c_.Executable, ec).string();
  }
  return env_.selfPath;
}

Error BaseService::stopPauseStart() {
  // A failed stop ends the restart here, and Start is not tried.
  if (Error err = Stop()) {
    return err;
  }
  std::this_thread::sleep_for(env_.restartPause);
  return Start();
}

// A line feed in a word could end its line in the definition and begin another. The first such
// word is refused and shown with the byte spelled out, a line feed as \x0a.
Error BaseService::checkWords() const {
  std::vector<std::string> words = c_.Arguments;
  words.insert(words.begin(), execPath());
  for (const auto& w : words) {
    if (HasControlCharacter(w)) {
      std::string shown;
      for (char ch : w) {
        auto c = static_cast<unsigned char>(ch);
        shown += c < 0x20 || c == 0x7f ? fmt::format("\\x{:02x}", c) : std::string(1, ch);
      }
      return Error(fmt::format("control character in program path or argument: \"{}\"", shown));
    }
  }
  return {};
}

Result<std::string> BaseService::renderDefinition(const std::string& optionKey, const char* builtin,
                                                  const std::function<void(TemplateData&)>& fill) const {
  if (Error err = checkWords()) {
    return err;
  }
  TemplateData d = baseData();
  // fill comes after baseData, so it can replace a base value as well as add one.
  if (fill) {
    fill(d);
  }
  return Render(templateFor(c_, optionKey, builtin), d);
}

TemplateData BaseService::baseData() const {
  TemplateData d;
  // The keys are the names templates use. Render drops empty texts, so a section on UserName
  // disappears when no user is configured.
  d.text["Name"] = c_.Name;
  d.text["DisplayName"] = c_.DisplayName;
  d.text["Description"] = c_.Description;
  d.text["UserName"] = c_.UserName;
  d.text["WorkingDirectory"] = c_.WorkingDirectory;
  d.text["ChRoot"] = c_.ChRoot;
  d.text["Path"] = execPath();
  d.text["LogDirectory"] = logDirectory();
  d.lists["Arguments"] = c_.Arguments;
  d.lists["Dependencies"] = c_.Dependencies;
  for (const auto& [k, v] : c_.EnvVars) {
    d.env.emplace_back(k, v);
  }
  d.flags["LogOutput"] = c_.BoolOption("LogOutput");
  return d;
}

}  // namespace orvel::service
