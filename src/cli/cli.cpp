/*
 * Turns the command line into one action from a table of commands. The table starts with
 * placeholder actions, SetAction swaps in the real ones by name, and RunCommandLine builds a CLI11
 * parser from it, finds the parsed command, fills a CommandContext and calls its action. Help
 * texts come from the same table rather than from CLI11. Actions should be wired before
 * RunCommandLine is called.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "build_config.h"
#include "cli/diagnose.h"
#include "log/log.h"

namespace orvel::cli {
namespace {

// Options shared by several commands.
const CommandOption kJsonOption{"--json", "以JSON格式输出，退出码表示结果"};

std::vector<Command> makeTable() {
  // Modules wire their actions in (InstallActions); one that is not wired fails loudly.
  auto none = [](const CommandContext&) { return Error("命令未接入本程序"); };
  return {
      {"start", "启动", none},
      {"stop", "停止", none},
      {"restart", "重启", none},
      {"status", "状态", none, {kJsonOption}},
      {"list", "客户端列表", none, {kJsonOption}},
      {"login", "登录账号", none},
      {"logout", "退出账号", none},
      {"uninstall", "卸载 - 废弃功能", none},
      {"settings", "高级设置", none},
      {"subnet", "子网命令行工具", none},
      {"version", "版本",
       [](const CommandContext&) {
         std::printf("%s\n", build::kVersion);
         return Error();
       }},
      {"update", "检查并更新程序", none,
       {{"--channel", "指定更新频道 (dev, stable等)", true}, {"--auto", "自动更新，不询问用户"}}},
      {"update-status", "查看更新状态", none},
      {"update-cancel", "取消待安装的更新", none},
      {"update-channels", "列出可用的更新频道", none},
      {"wait", "等待直到已上线", none, {{"--timeout", "最长等待秒数 (默认60)", true}}},
      {"completion", "输出shell补全脚本 (bash, zsh, fish)", none, {}, {"bash", "zsh", "fish"}},
      {"diagnose", "检查本机运行条件", ActionDiagnose, {kJsonOption}},
  };
}

std::mutex tableMu;  // guards below
// Built on the first call; callers hold tableMu.
std::vector<Command>& table() {
  static std::vector<Command> t = makeTable();
  return t;
}

}  // namespace

// The lock ends on return while the reference lives on, so it does not protect the reader. No code
// here adds or removes entries, which keeps pointers to them valid.
const std::vector<Command>& CommandTable() {
  std::lock_guard lock(tableMu);
  return table();
}

// An unknown name changes nothing. The loop has no break, and the moved action would be empty for
// a second match, so names in the table must stay distinct.
void SetAction(std::string_view name, std::function<Error(const CommandContext&)> action) {
  std::lock_guard lock(tableMu);
  for (auto& c : table()) {
    if (c.name == name) {
      c.action = std::move(action);
    }
  }
}

std::string HelpText(const std::string& program) {
  std::string out;
  out += fmt::format("NAME:\n   {} - v{}\n\n", kDisplayName, build::kVersion);
  out += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n", program);
  out += fmt::format("DESCRIPTION:\n   {}\n\n",
                     "通过Orvel组网，你能创造一个网络环境，使你能够在远程位置访问家庭或公司内的其他设备，"
                     "如打印机、文件服务器或软件。");
  out += "COMMANDS:\n";
  // Starts at the 7 characters of "help, h", so the subtraction for that row cannot go below zero.
  // The longest name, update-channels, has 15, so "start" is followed by 15 - 5 + 2 = 12 spaces
  // and the descriptions line up.
  size_t width = std::string_view("help, h").size();
  for (const auto& c : CommandTable()) {
    width = std::max(width, c.name.size());
  }
  for (const auto& c : CommandTable()) {
    out += fmt::format("   {}{}{}\n", c.name, std::string(width - c.name.size() + 2, ' '), c.usage);
  }
  out += fmt::format("   help, h{}Shows a list of commands or help for one command\n",
                     std::string(width - 7 + 2, ' '));
  out += "\nGLOBAL OPTIONS:\n   --help, -h  show help\n";
  return out;
}

int RunCommandLine(const std::vector<std::string>& args) {
  std::string program = args.empty() ? "orvel" : args[0];
  auto slash = program.find_last_of('/');
  if (slash != std::string::npos) {
    program = program.substr(slash + 1);
  }

  CLI::App app{std::string(kDisplayName)};
  // Turns CLI11's own help flag off; with extras allowed, --help then ends up among the remaining
  // words and is answered below with HelpText.
  app.set_help_flag();
  app.allow_extras();
  CommandContext ctx;
  ctx.args = args;
  std::vector<std::pair<CLI::App*, const Command*>> subs;
  for (const auto& c : CommandTable()) {
    auto* sub = app.add_subcommand(std::string(c.name), std::string(c.usage));
    sub->set_help_flag();
    // Words the command does not declare are kept for its action in ctx.rest instead of being an
    // error.
    sub->allow_extras();
    for (const auto& o : c.options) {
      const std::string description(o.usage);  // const: CLI11 reads it as the description
      if (o.takesValue) {
        sub->add_option(std::string(o.name), description)->type_name("VALUE");
      } else {
        sub->add_flag(std::string(o.name), description);
      }
    }
    subs.emplace_back(sub, &c);
  }
  app.add_subcommand("help", "Shows a list of commands or help for one command")->alias("h")->allow_extras();

  // CLI11 takes arguments from the back of this vector, so they go in reversed: orvel update
  // --channel dev becomes dev, --channel, update, orvel, and pop_back drops the program name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) {
    reversed.pop_back();  // program name
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Said where the user sees it too (an option without its value, for one).
    std::fprintf(stderr, "Incorrect Usage: %s\n", e.what());
    LOG_FATAL("{}", e.what());
  }

  auto unknown = [&](const std::string& name) {
    std::fprintf(stderr, "No help topic for '%s'\n", name.c_str());
    return 3;
  };
  // Looked at before the commands, so a line that parses as help does not run an action.
  if (auto* help = app.get_subcommand("help"); help->parsed()) {
    auto topics = help->remaining();
    if (topics.empty()) {
      std::fputs(HelpText(program).c_str(), stdout);
      return 0;
    }
    for (const auto& [sub, cmd] : subs) {
      if (cmd->name == topics[0]) {
        std::printf("NAME:\n   %s %s - %s\n\nUSAGE:\n   %s %s [arguments...]\n", program.c_str(),
                    std::string(cmd->name).c_str(), std::string(cmd->usage).c_str(), program.c_str(),
                    std::string(cmd->name).c_str());
        return 0;
      }
    }
    return unknown(topics[0]);
  }
  // The first parsed command in table order runs and the function returns, so one call runs at
  // most one action.
  for (const auto& [sub, cmd] : subs) {
    if (!sub->parsed()) {
      continue;
    }
    ctx.rest = sub->remaining();
    for (const auto& o : cmd->options) {
      const auto* given = sub->get_option(std::string(o.name));
      // Only options the user gave get an entry, a flag as "true" and an option with its last
      // value; absence from the map therefore means not given.
      if (given->count() > 0) {
        ctx.options[std::string(o.name)] = o.takesValue && !given->results().empty() ? given->results().back() : "true";
      }
    }
    if (auto it = ctx.options.find("--channel"); it != ctx.options.end()) {
      ctx.channel = it->second;
    }
    ctx.autoUpdate = ctx.Has("--auto");
    if (auto err = cmd->action(ctx)) {
      LOG_FATAL("{}", err.message());
    }
    return ctx.exitStatus;
  }
  // Reached when no command was recognised. Nothing at all or a help flag prints the help with
  // status 0, another word starting with a dash is a usage error, and any other word gives status
  // 3.
  auto rest = app.remaining();
  if (rest.empty()) {
    std::fputs(HelpText(program).c_str(), stdout);
    return 0;
  }
  if (rest[0] == "-h" || rest[0] == "--help") {
    std::fputs(HelpText(program).c_str(), stdout);
    return 0;
  }
  if (!rest[0].empty() && rest[0][0] == '-') {
    std::fprintf(stderr, "Incorrect Usage: flag provided but not defined: %s\n\n", rest[0].c_str());
    std::fputs(HelpText(program).c_str(), stdout);
    LOG_FATAL("flag provided but not defined: {}", rest[0]);
  }
  return unknown(rest[0]);
}

}  // namespace orvel::cli
