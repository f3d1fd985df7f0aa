/*
 * Pure functions of their arguments: a state's number picks its text from a table, membership in a
 * short list answers the yes/no questions, and ordered tests choose the reaction to a core exit.
 * Nothing is stored, so any thread may call them.
 */
#include "app/core_status.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace orvel::app {
namespace {

// Indexed by the numeric value of CoreStatus: an entry inserted or dropped midway shifts the text
// of every later state.
constexpr std::array<std::string_view, 24> kStatusTexts = {
    "初始化中...",
    "未登录",
    "登录中...",
    "缺少网卡",
    "网卡异常",
    "当前线路已断开，重试中...",
    "连接中...",
    "已连接",
    "已上线",
    "已正常关闭",
    "异常崩溃",
    "网络异常",
    "MAC地址不一致",
    "核心程序不存在、可能被安全软件查杀",
    "重新连接中...",
    "网卡占用，请等待10分钟左右或重启电脑解决。",
    "手动关闭",
    "关闭中...",
    "",
    "初始化环境中...",
    "设置开机启动中...",
    "准备中...",
    "程序被安全软件阻止，请关闭安全软件后重启Orvel组网，期间请勿重试",
    "组网进程被意外终止，正在尝试重新连接",
};

bool isOneOf(CoreStatus s, std::initializer_list<CoreStatus> set) {
  for (auto v : set) {
    if (s == v) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view String(CoreStatus status) {
  auto v = static_cast<int>(status);
  // The range tests must come before the lookup: -1 or 24 stops here and never indexes the array.
  if (v < 0 || v >= static_cast<int>(kStatusTexts.size()) || kStatusTexts[static_cast<size_t>(v)].empty()) {
    return "未知";
  }
  return kStatusTexts[static_cast<size_t>(v)];
}

bool IsRunning(CoreStatus status) {
  // Lists the exceptions, so a newly added state counts as running until it is named here.
  return !isOneOf(status, {CoreStatus::MissingInterface, CoreStatus::InterfaceError, CoreStatus::Closed,
                           CoreStatus::MacMismatch, CoreStatus::CoreMissing, CoreStatus::ManualClosed,
                           CoreStatus::BlockedBySecurity});
}

bool ReusesConfiguration(CoreStatus status) {
  return isOneOf(status, {CoreStatus::MissingInterface, CoreStatus::Crashed, CoreStatus::NetworkError,
                          CoreStatus::InterfaceBusy, CoreStatus::BlockedBySecurity, CoreStatus::CoreKilled});
}

CoreExitReaction ReactToCoreExit(int returnExit, CoreStatus status) {
  // Tested before the state: code 188 in state 22 gives Finished, not Blocked.
  if (returnExit == kReturnExitOnRequest) {
    return CoreExitReaction::Finished;
  }
  if (status == CoreStatus::InterfaceError) {
    return CoreExitReaction::InterfaceFailed;
  }
  if (status == CoreStatus::BlockedBySecurity) {
    return CoreExitReaction::Blocked;
  }
  return CoreExitReaction::Reconnect;
}

}  // namespace orvel::app
