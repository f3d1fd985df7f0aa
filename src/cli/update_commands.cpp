// The update commands: update, update-status, update-cancel and update-channels.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "build_config.h"
#include "build_revision.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "update/update.h"

namespace orvel::cli {
namespace {

// Hands the work to UpdateManager and supplies the terminal side through deps: the question, and
// the progress display if there is one. A failure is printed here and also returned to the caller.
Error actionUpdate(const CommandContext& ctx) {
  update::Deps deps;
  // Enter alone agrees to the update, while end of input comes back as an error and not as
  // consent.
  deps.confirm = [](const std::string& label) { return AskYesNo(label, true); };
  // The bar only on a terminal: redirected output gets the plain lines.
  std::shared_ptr<ProgressBar> bar;
  if (::isatty(1) != 0) {
    bar = std::make_shared<ProgressBar>(stdout);
    // Both callbacks hold the shared pointer, so the bar lives as long as either of them,
    // including any copies made of deps.
    deps.progress = [bar](std::int64_t got, std::int64_t total) { bar->Update(got, total); };
    deps.progressDone = [bar] { bar->Finish(); };
  }
  update::UpdateManager m(std::string(update::kRunningVersion), ctx.channel, update::getUpdateFilePath(), deps);
  Error err = m.CheckAndUpdate(ctx.autoUpdate);
  if (err) {
    std::printf("更新失败: %s\n", err.message().c_str());
    std::fflush(stdout);
  }
  return err;
}

// Tells three cases apart: the lookup failed, an update is waiting, or the value is empty. An
// empty value is a normal result, so the running build's version is printed and the command
// succeeds.
Error actionUpdateStatus(const CommandContext&) {
  auto info = update::GetPendingUpdateInfo();
  if (!info.ok()) {
    std::printf("获取更新状态失败: %s\n", info.error().message().c_str());
    return info.error();
  }
  if (const auto& i = info.value()) {
    std::printf("📦 有待安装的更新:\n");
    std::printf("   版本: %s -> %s\n", i->current_ver.c_str(), i->latest_ver.c_str());
    std::printf("   频道: %s\n", i->channel.c_str());
    std::printf("   平台: %s\n", i->platform_key.c_str());
    std::printf("   下载时间: %s\n", i->download_time.c_str());
    std::printf("🔄 请重启程序以完成更新安装\n");
  } else {
    std::printf("✅ 当前没有待安装的更新\n");
    std::printf("📋 当前版本信息:\n");
    std::printf("   版本: %s\n", build::kVersion);
    std::printf("   构建版本: %s\n", build::kRevision);
  }
  return {};
}

// An Error that tests true means failure; on success nothing is printed here.
Error actionUpdateCancel(const CommandContext&) {
  if (auto err = update::CancelPendingUpdate()) {
    std::printf("取消更新失败: %s\n", err.message().c_str());
    return err;
  }
  return {};
}

Error actionUpdateChannels(const CommandContext&) {
  if (auto err = update::ListChannels()) {
    std::printf("获取更新频道失败: %s\n", err.message().c_str());
    return err;
  }
  return {};
}

}  // namespace

// The actions are local to this file, so this registration is how the rest of the program reaches
// them by command name.
void InstallUpdateActions() {
  SetAction("update", actionUpdate);
  SetAction("update-status", actionUpdateStatus);
  SetAction("update-cancel", actionUpdateCancel);
  SetAction("update-channels", actionUpdateChannels);
}

}  // namespace orvel::cli
