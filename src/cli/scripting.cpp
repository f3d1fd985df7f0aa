/*
 * Builds what scripts consume from the program: JSON status and device list documents, a blocking
 * wait for the online state, and shell completion scripts. The JSON actions first probe the port,
 * then fetch replies from the daemon's local API into a facts struct. A document builder that does
 * no I/O turns those facts into JSON, and the exit status is worked out from the finished
 * document, so the two agree. Outcomes travel through ctx.exitStatus while the actions themselves
 * return an empty Error. The completion side reduces the command table to entries once, and the
 * three shell generators read that same list.
 */
#include "cli/scripting.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "cli/local_api.h"
#include "cloud/r.h"

namespace orvel::cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kStateOnline = 8;  // "已上线"
// These texts are compared whole with the linkType the daemon sends, so a change of wording or
// spacing on either side turns "path" to null and stops the own device from being recognised.
constexpr std::string_view kLinkSelf = "本机";
constexpr std::string_view kLinkDirect = "在线 - 直连模式";
constexpr std::string_view kLinkRelay = "在线 - 转发模式";

// Gives null for a non-object as well as for a missing key, so the helpers below can be applied to
// an unchecked reply without throwing.
json member(const json& obj, const char* key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

// A missing key, a non-string and an empty string all become null, so a script has one "unknown"
// to test for.
json textOrNull(const json& obj, const char* key) {
  json v = member(obj, key);
  return v.is_string() && !v.get<std::string>().empty() ? v : json();
}

std::string text(const json& obj, const char* key) {
  json v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Null for text, booleans, a missing key, NaN and infinity, so callers need just one
// is_number_integer() test. A float loses its fraction: 2.0 gives 2.
json integerOrNull(const json& obj, const char* key) {
  json v = member(obj, key);
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  if (v.is_number_float() && std::isfinite(v.get<double>())) {
    return static_cast<std::int64_t>(v.get<double>());  // the cloud's numbers may read as 2.0
  }
  return nullptr;
}

bool cloudOnline(const json& entry) {
  json s = integerOrNull(entry, "status");
  return s.is_number_integer() && s.get<std::int64_t>() == 2;
}

// One device as both documents see it: ListDocument emits the whole object, StatusDocument copies
// four of its keys. The ordered type keeps the keys in the order they are assigned here.
ordered_json deviceOf(const json& entry) {
  std::string link = text(entry, "linkType");
  ordered_json d;
  d["name"] = text(entry, "name");
  d["virtual_ip"] = textOrNull(entry, "networking_ip");
  d["online"] = cloudOnline(entry);
  d["status"] = integerOrNull(entry, "status");
  d["link_type"] = textOrNull(entry, "linkType");
  d["path"] = PathOfLinkType(link);
  d["this_device"] = link == kLinkSelf;
  d["os_type"] = textOrNull(entry, "osType");
  d["client_id"] = integerOrNull(entry, "clientId");
  d["mac"] = textOrNull(entry, "MAC");
  json subnet = member(entry, "subnet");
  d["subnet_router"] = subnet.is_boolean() ? subnet : json();
  return d;
}

// stdout only: scripts parse it; the documents are valid UTF-8 whatever the cloud sent.
void printDocument(const ordered_json& doc) {
  std::string out = doc.dump(2, ' ', false, json::error_handler_t::replace);
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

// CheckPort succeeds when the port can be bound, hence the negation: a failed bind reads as a
// running daemon.
bool daemonRunning() { return !CheckPort(kApiPort).ok(); }

// The `data` of a daemon reply with code 0, or the reason there is none.
Result<json> replyData(const Result<std::string>& body) {
  if (!body.ok()) {
    return body.error();
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next test covers both bad JSON and a reply of the wrong shape.
  json r = json::parse(body.value(), nullptr, false);
  if (!r.is_object()) {
    return Error("无法解析主程序的响应");
  }
  json code = integerOrNull(r, "code");
  if (!code.is_number_integer()) {
    return Error("无法解析主程序的响应");
  }
  if (code.get<std::int64_t>() != cloud::kCodeSuccess) {
    std::string message = text(r, "message");
    return Error(message.empty() ? fmt::format("code {}", code.get<std::int64_t>()) : message);
  }
  // A successful reply without "data" gives null, not an error; ListJSON relies on this to report
  // an empty list.
  return member(r, "data");
}

// Shell quoting of one word or description.
std::string singleQuotedSh(std::string_view s) {
  // Nothing can be escaped inside POSIX single quotes, so a quote closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}
std::string singleQuotedFish(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}
// A zsh _describe item: colons in the name would split it.
std::string zshItem(std::string_view name, std::string_view usage) {
  // Name a:b with usage x becomes 'a\:b:x'. Colons in the usage stay as they are, since the first
  // unescaped colon is the one that splits.
  std::string item;
  for (char c : name) {
    if (c == ':') {
      item += '\\';
    }
    item += c;
  }
  if (!usage.empty()) {
    item += ':';
    item += usage;
  }
  return singleQuotedSh(item);
}

// Names go into case patterns and word lists unquoted: only plain words are offered.
bool plainWord(std::string_view w) {
  if (w.empty()) {
    return false;
  }
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Invariant: words starts with the names in options, in the same order, and the fixed argument
// words follow. The zsh and fish generators take everything from index options.size() on as fixed
// words.
struct Entry {
  std::string name;
  std::string usage;
  std::vector<CommandOption> options;
  std::vector<std::string> words;  // option names and fixed argument words
  bool commandWords = false;       // `help` offers the command names
};

std::vector<Entry> entriesOf(const std::vector<Command>& table) {
  std::vector<Entry> out;
  for (const auto& c : table) {
    if (!plainWord(c.name)) {
      continue;
    }
    Entry e{std::string(c.name), std::string(c.usage), {}, {}, false};
    for (const auto& o : c.options) {
      // Both lists grow under the same test; filling one without the other would shift the
      // boundary that separates options from fixed words.
      if (plainWord(o.name)) {
        e.options.push_back(o);
        e.words.emplace_back(o.name);
      }
    }
    for (auto w : c.words) {
      if (plainWord(w)) {
        e.words.emplace_back(w);
      }
    }
    out.push_back(std::move(e));
  }
  // Added by hand after the table's own commands; its words stay empty because the generators
  // substitute the command names when commandWords is set.
  out.push_back({"help", "Shows a list of commands or help for one command", {}, {}, true});
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    out += (out.empty() ? "" : std::string(sep)) + w;
  }
  return out;
}

// The set removes duplicates, so an option shared by several commands appears once in the case
// pattern, and its sorting keeps the generated script stable.
std::vector<std::string> valueOptions(const std::vector<Entry>& entries) {
  std::set<std::string> names;
  for (const auto& e : entries) {
    for (const auto& o : e.options) {
      if (o.takesValue) {
        names.emplace(o.name);
      }
    }
  }
  return {names.begin(), names.end()};
}

// The generated function picks a word list by cursor position: command names for the first word,
// otherwise the words of the command in COMP_WORDS[1]. compgen then filters that list by the
// prefix typed so far.
std::string bashScript(const std::vector<Entry>& entries) {
  std::vector<std::string> commands;
  for (const auto& e : entries) {
    commands.push_back(e.name);
  }
  commands.emplace_back("h");
  std::string s = "# bash completion for orvel\n"
                  "_orvel() {\n"
                  "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                  "    local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "    local words=''\n"
                  "    COMPREPLY=()\n"
                  "    if [[ ${COMP_CWORD} -eq 1 ]]; then\n"
                  "        words=" + singleQuotedSh(join(commands, " ")) + "\n"
                  "    else\n";
  // Right after an option that takes a value the script returns with COMPREPLY empty, so no option
  // names are offered as the value. Without such options the block is left out, since an empty
  // case pattern would be a syntax error.
  if (auto v = valueOptions(entries); !v.empty()) {
    s += "        case \"${prev}\" in\n"
         "            " + join(v, "|") + ") return 0 ;;\n"
         "        esac\n";
  }
  s += "        case \"${COMP_WORDS[1]}\" in\n";
  for (const auto& e : entries) {
    std::string w = e.commandWords ? join(commands, " ") : join(e.words, " ");
    // A command without words gets no branch; the script's words variable stays empty and nothing
    // is suggested.
    if (w.empty()) {
      continue;
    }
    s += "            " + e.name + (e.commandWords ? "|h" : "") + ") words=" + singleQuotedSh(w) + " ;;\n";
  }
  s += "        esac\n"
       "    fi\n"
       "    COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n"
       "    return 0\n"
       "}\n"
       "complete -F _orvel orvel\n";
  return s;
}

std::string zshScript(const std::vector<Entry>& entries) {
  std::string s = "#compdef orvel\n"
                  "# zsh completion for orvel\n"
                  "_orvel() {\n"
                  "    local -a commands items\n"
                  "    commands=(\n";
  for (const auto& e : entries) {
    s += "        " + zshItem(e.name, e.usage) + "\n";
  }
  // zsh counts words from 1 and words[1] is the program, so CURRENT == 2 means the command name is
  // being typed.
  s += "    )\n"
       "    if (( CURRENT == 2 )); then\n"
       "        _describe -t commands 'orvel command' commands\n"
       "        return\n"
       "    fi\n";
  if (auto v = valueOptions(entries); !v.empty()) {
    s += "    case ${words[CURRENT-1]} in\n"
         "        (" + join(v, "|") + ") _message 'value'; return ;;\n"
         "    esac\n";
  }
  s += "    case ${words[2]} in\n";
  for (const auto& e : entries) {
    if (e.commandWords) {
      s += "        (help|h) items=(\"${commands[@]}\") ;;\n";
      continue;
    }
    if (e.words.empty()) {
      continue;
    }
    s += "        (" + e.name + ") items=(";
    std::string sep;
    for (const auto& o : e.options) {
      s += sep + zshItem(o.name, o.usage);
      sep = " ";
    }
    // Options were written above with their descriptions; starting at options.size() adds the
    // fixed words without repeating them.
    for (std::size_t i = e.options.size(); i < e.words.size(); ++i) {
      s += sep + zshItem(e.words[i], "");
      sep = " ";
    }
    s += ") ;;\n";
  }
  // The closing test serves two ways of loading. Autoloaded from fpath, the file body runs as the
  // function _orvel, so it must call the function it has just defined to answer that first
  // completion. Sourced directly, it registers the function with compdef.
  s += "    esac\n"
       "    (( ${#items} )) && _describe -t arguments 'orvel argument' items\n"
       "}\n"
       "if [[ \"${funcstack[1]}\" == _orvel ]]; then\n"
       "    _orvel \"$@\"\n"
       "else\n"
       "    compdef _orvel orvel\n"
       "fi\n";
  return s;
}

std::string fishScript(const std::vector<Entry>& entries) {
  std::vector<std::string> commands;
  for (const auto& e : entries) {
    commands.push_back(e.name);
  }
  // The -f turns off file name completion for the whole command; the rules that follow add the
  // candidates.
  std::string s = "# fish completion for orvel\n"
                  "complete -c orvel -f\n";
  for (const auto& e : entries) {
    s += "complete -c orvel -n __fish_use_subcommand -a " + e.name + " -d " + singleQuotedFish(e.usage) + "\n";
  }
  for (const auto& e : entries) {
    std::string when = singleQuotedFish("__fish_seen_subcommand_from " + e.name + (e.commandWords ? " h" : ""));
    if (e.commandWords) {
      s += "complete -c orvel -n " + when + " -a " + singleQuotedFish(join(commands, " ")) + "\n";
      continue;
    }
    for (const auto& o : e.options) {
      // fish's -l wants the long name without dashes, so --timeout is passed as timeout. The -x
      // added for options with a value makes the argument required and keeps file names out.
      std::string_view longName = o.name;
      while (longName.starts_with('-')) {
        longName.remove_prefix(1);
      }
      s += "complete -c orvel -n " + when + " -l " + std::string(longName) + (o.takesValue ? " -x" : "") + " -d " +
           singleQuotedFish(o.usage) + "\n";
    }
    std::vector<std::string> args(e.words.begin() + static_cast<std::ptrdiff_t>(e.options.size()), e.words.end());
    if (!args.empty()) {
      s += "complete -c orvel -n " + when + " -a " + singleQuotedFish(join(args, " ")) + "\n";
    }
  }
  return s;
}

}  // namespace

// Null covers this device itself, an offline device and any text not known here, so a script
// should read null as "no known path".
json PathOfLinkType(std::string_view linkType) {
  if (linkType == kLinkDirect) {
    return "p2p";
  }
  if (linkType == kLinkRelay) {
    return "relayed";
  }
  return nullptr;
}

ordered_json StatusDocument(const StatusFacts& f) {
  const json& info = f.info;
  // Without a running daemon the code is null whatever info holds, and "state" and "online" below
  // follow from it.
  json code = f.running ? integerOrNull(info, "coreStatus") : json();
  ordered_json d;
  d["daemon_running"] = f.running;
  d["logged_in"] = f.loggedIn ? json(*f.loggedIn) : json();
  d["state_code"] = code;
  d["state"] = code.is_null() ? json() : textOrNull(info, "coreStatusText");
  d["online"] = code.is_number_integer() && code.get<std::int64_t>() == kStateOnline;
  std::string ip = text(info, "lanAddr");
  // A "-" from the daemon counts as no address. The raw ip is still used below to find this device
  // among the peers.
  d["virtual_ip"] = ip.empty() || ip == "-" ? json() : json(ip);
  d["network_name"] = textOrNull(info, "networkName");
  d["device_name"] = textOrNull(info, "clientName");
  d["version"] = textOrNull(info, "appVersion");
  d["cli_version"] = build::kVersion;
  // Null peers mean the list was not obtained; an empty array means it was and holds no other
  // device.
  if (f.devices.is_array()) {
    ordered_json peers = ordered_json::array();
    for (const auto& entry : f.devices) {
      // Two ways to recognise this device: its link text, or its address when that text differs.
      // An empty ip is not compared, or entries without an address would all be dropped.
      if (text(entry, "linkType") == kLinkSelf || (!ip.empty() && text(entry, "networking_ip") == ip)) {
        continue;
      }
      auto full = deviceOf(entry);
      peers.push_back({{"name", full["name"]},
                       {"virtual_ip", full["virtual_ip"]},
                       {"online", full["online"]},
                       {"path", full["path"]}});
    }
    d["peers"] = std::move(peers);
  } else {
    d["peers"] = nullptr;
  }
  d["error"] = f.error ? json(*f.error) : json();
  return d;
}

int StatusExit(const ordered_json& doc) {
  if (!doc.value("daemon_running", false)) {
    return kExitNotRunning;
  }
  // The port is taken but no state was read, for example after a failed info request; this is kept
  // apart from a daemon that answered and is not online.
  if (!doc.contains("state_code") || doc["state_code"].is_null()) {
    return kExitNoAnswer;
  }
  return doc.value("online", false) ? kExitOK : kExitNotOnline;
}

ordered_json ListDocument(const ListFacts& f) {
  ordered_json d;
  d["daemon_running"] = f.running;
  if (f.devices.is_array()) {
    ordered_json devices = ordered_json::array();
    for (const auto& entry : f.devices) {
      devices.push_back(deviceOf(entry));
    }
    d["devices"] = std::move(devices);
  } else {
    d["devices"] = nullptr;
  }
  d["error"] = f.error ? json(*f.error) : json();
  return d;
}

int ListExit(const ordered_json& doc) {
  if (!doc.value("daemon_running", false)) {
    return kExitNotRunning;
  }
  return doc.contains("devices") && doc["devices"].is_array() ? kExitOK : kExitNoAnswer;
}

Result<std::chrono::milliseconds> ParseWaitTimeout(std::string_view t) {
  auto bad = [&] { return Error(fmt::format("--timeout 的值无效: \"{}\"（应为0到86400之间的秒数）", t)); };
  // Digits with at most one decimal point; no signs, exponents, "inf" or "nan".
  if (t.empty() || t.find_first_not_of("0123456789.") != std::string_view::npos ||
      t.find('.') != t.rfind('.') || t == ".") {
    return bad();
  }
  // The character test above already excludes signs, so the upper bound is enough. It is applied
  // before the multiplication: "1.5" gives 1500 ms and "86400" gives 86400000 ms, while "86401" is
  // refused.
  double seconds = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != t.data() + t.size() || seconds > 86400) {
    return bad();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

Result<std::string> CompletionScript(std::string_view shell, const std::vector<Command>& table) {
  auto entries = entriesOf(table);
  if (shell == "bash") {
    return bashScript(entries);
  }
  if (shell == "zsh") {
    return zshScript(entries);
  }
  if (shell == "fish") {
    return fishScript(entries);
  }
  return Error(fmt::format("不支持的shell: \"{}\"（可选 bash, zsh, fish）", shell));
}

Error StatusJSON(const CommandContext& ctx) {
  StatusFacts f;
  f.running = daemonRunning();
  if (f.running) {
    auto info = replyData(ApiGetBody(LocalURL("/open/v1/info"), kApiTimeout));
    if (!info.ok()) {
      f.error = info.error().message();
    } else {
      f.info = info.value();
      auto login = ApiGet(LocalURL("/v1/is/login"));
      if (login.ok() && login.value().Code == cloud::kCodeSuccess) {
        f.loggedIn = true;
      } else if (login.ok() && login.value().Code == cloud::kCodeNotLogin) {
        // Any other code or a failed request leaves loggedIn unset, which becomes null in the
        // document. The list is still requested then, because just a definite "not logged in"
        // skips it.
        f.loggedIn = false;
      }
      // Peers only with an account: the list asks the cloud for it. Not the daemon's cached
      // list: that one never expires, and may still hold another account's devices or their
      // online marks from long ago.
      if (f.loggedIn.value_or(true)) {
        auto list = replyData(ApiGetBody(LocalhostURL("/open/v1/client/list"), kApiTimeout));
        if (list.ok()) {
          f.devices = list.value();
        } else {
          // A failed list fills "error" but leaves info in place, so the state and the exit status
          // still come from the daemon's answer.
          f.error = list.error().message();
        }
      }
    }
  }
  auto doc = StatusDocument(f);
  printDocument(doc);
  ctx.exitStatus = StatusExit(doc);
  return {};
}

Error ListJSON(const CommandContext& ctx) {
  ListFacts f;
  f.running = daemonRunning();
  if (f.running) {
    // Data of an unexpected type is reported as an error and devices is not assigned, so
    // ListDocument does not present it as a list.
    auto list = replyData(ApiGetBody(LocalhostURL("/open/v1/client/list"), kApiTimeout));
    if (!list.ok()) {
      f.error = list.error().message();
    } else if (list.value().is_null()) {
      f.devices = json::array();  // the cloud knows no device
    } else if (list.value().is_array()) {
      f.devices = list.value();
    } else {
      f.error = "无法解析主程序的响应";
    }
  }
  auto doc = ListDocument(f);
  printDocument(doc);
  ctx.exitStatus = ListExit(doc);
  return {};
}

Error ActionWait(const CommandContext& ctx) {
  std::chrono::milliseconds timeout = kDefaultWaitTimeout;
  if (auto it = ctx.options.find("--timeout"); it != ctx.options.end()) {
    auto parsed = ParseWaitTimeout(it->second);
    if (!parsed.ok()) {
      std::fprintf(stderr, "Incorrect Usage: %s\n", parsed.error().message().c_str());
      ctx.exitStatus = kExitUsage;
      return {};
    }
    timeout = parsed.value();
  }
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the wait's length right when the system time is changed meanwhile.
  const auto deadline = Clock::now() + timeout;
  const std::string name(kDisplayName);
  for (;;) {
    bool running = daemonRunning();
    std::string state;
    if (running) {
      // With --timeout 0 or near the end, left can be zero or negative; the 200 ms floor still
      // gives the daemon a chance to answer, so the wait may run slightly past its deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A hung daemon must not hold the wait past its deadline.
      auto data = replyData(ApiGetBody(LocalURL("/open/v1/client/status"),
                                       std::max(left, std::chrono::milliseconds(200))));
      // A missing or non-numeric status reads as null, which differs from 1, so the loop goes on.
      if (data.ok() && integerOrNull(data.value(), "status") == json(1)) {
        ctx.exitStatus = kExitOK;
        return {};
      }
      state = data.ok() ? text(data.value(), "message") : data.error().message();
    }
    // The deadline is tested after the probe, so even a zero timeout checks the daemon once.
    auto now = Clock::now();
    if (now >= deadline) {
      if (running) {
        std::printf("%s 等待上线超时，当前状态：%s\n", name.c_str(), state.c_str());
      } else {
        std::printf("%s 没有运行\n", name.c_str());
      }
      std::fflush(stdout);
      ctx.exitStatus = running ? kExitNotOnline : kExitNotRunning;
      return {};
    }
    // Sleeping no longer than the time left places a last probe at about the deadline rather than
    // up to one poll interval after it.
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitPollInterval, deadline - now));
  }
}

Error ActionCompletion(const CommandContext& ctx) {
  std::string shell = ctx.rest.empty() ? "" : ctx.rest[0];
  auto script = CompletionScript(shell, CommandTable());
  if (!script.ok()) {
    // The message goes to stderr because stdout is meant to be evaluated or saved as a script. A
    // missing shell argument arrives here too, as an empty name that matches none of the three.
    std::fprintf(stderr, "Incorrect Usage: %s\n", script.error().message().c_str());
    ctx.exitStatus = kExitUsage;
    return {};
  }
  std::fputs(script.value().c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace orvel::cli
