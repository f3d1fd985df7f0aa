// The whole update: guard, check, question, download and parking; and the channel listing.
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"
#include "update/internal.h"
#include "update/update.h"

namespace orvel::update {
namespace {

// One update at a time in the process, whatever manager each caller builds.
std::mutex guardMu;  // guards below
// Tested and set under one hold of guardMu in CheckAndUpdate, so two callers cannot both find it
// false.
bool updating = false;

}  // namespace

// Reaches the question only for an update that can be installed in place. No update and a required
// full update both print their text and return false without asking.
Result<bool> UpdateManager::PromptUpdate(const UpdateResult& r) {
  std::FILE* out = outOf(deps_);
  auto line = [out](const std::string& s) { std::fprintf(out, "%s\n", s.c_str()); };
  if (!r.HasUpdate) {
    line("✅ 当前已是最新版本");
    std::fflush(out);
    return false;
  }
  line("");
  line("🎉 发现新版本！");
  line(fmt::format("频道: {} ({})", r.ChannelInfo.name, r.Channel));
  line(fmt::format("当前版本: {}", r.CurrentVer));
  line(fmt::format("最新版本: {}", r.LatestVer));
  line(fmt::format("更新类型: {}", r.UpdateType));
  if (!r.ChannelInfo.description.empty()) {
    line(fmt::format("频道描述: {}", r.ChannelInfo.description));
  }
  if (!r.VersionInfo.changelog.empty()) {
    line("");
    line("📝 更新日志:");
    line(r.VersionInfo.changelog);
  }
  if (r.Mandatory) {
    line("");
    line("⚠️  这是一个强制更新！");
  }
  if (r.RequiresFull) {
    line("");
    line("📦 需要完整更新");
    if (!r.DownloadPage.empty()) {
      line("请访问以下页面下载完整版本:");
      line(r.DownloadPage);
    }
    const auto& s = r.VersionInfo.update_strategy;
    if (!s.full_update_required_message.empty()) {
      line(s.full_update_required_message);
    }
    if (!s.download_instructions.empty()) {
      line(s.download_instructions);
    }
    std::fflush(out);
    return false;
  }
  std::fflush(out);
  // Mandatory changes only the wording of the question. The answer is handed back as given.
  std::string label = r.Mandatory ? "是否立即更新 (强制)" : "是否现在更新";
  if (!deps_.confirm) {
    return Error("EOF");  // nobody to ask
  }
  return deps_.confirm(label);
}

// An empty Error means success, which covers "nothing newer" and "the user declined" as well as a
// parked update. autoMode skips the question, but not the package or full-update checks.
Error UpdateManager::CheckAndUpdate(bool autoMode) {
  {
    std::lock_guard lock(guardMu);
    if (updating) {
      LOG_INFO("已有更新正在进行中，跳过重复更新");
      return Error("更新正在进行中，请等待当前更新完成");
    }
    updating = true;
  }
  {
    std::lock_guard lock(mu_);
    isUpdating_ = true;
  }
  // Clears both flags on every return below. It is declared after they are set, so a caller
  // refused above leaves the running update's flags alone. The two mutexes are taken one after the
  // other, never nested.
  struct Release {
    UpdateManager* m;
    ~Release() {
      {
        std::lock_guard lock(m->mu_);
        m->isUpdating_ = false;
      }
      std::lock_guard lock(guardMu);
      updating = false;
    }
  } release{this};

  auto checked = CheckUpdate();
  if (!checked.ok()) {
    return checked.error();
  }
  UpdateResult r = std::move(checked).value();
  // Tested before the package and full-update checks, so a current program returns success
  // whatever its kind of install.
  if (!r.HasUpdate) {
    return {};
  }
  // A package install: the package manager owns the files, so nothing is downloaded or replaced.
  if (auto paths = pendingPaths(deps_); paths.ok() && PackageManaged(std::filesystem::path(paths.value().exe).parent_path().string())) {
    return Error(fmt::format("{}{}", kPackageManagedText, r.LatestVer));
  }
  // With RequiresFull set, PromptUpdate only prints the notice and the page and cannot ask, so its
  // result carries nothing.
  if (r.RequiresFull) {
    (void)PromptUpdate(r);
    return Error(fmt::format("需要完整更新，请访问: {}", r.DownloadPage));
  }
  if (!autoMode) {
    auto confirmed = PromptUpdate(r);
    if (!confirmed.ok()) {
      return confirmed.error();
    }
    if (!confirmed.value()) {
      return {};
    }
  }
  // The same r goes through both calls, because AutoUpdate refuses a result whose Downloaded is
  // false and copies from its FilePath.
  if (auto err = DownloadUpdate(r)) {
    return err;
  }
  return AutoUpdate(r);
}

Error ForceUpdateWithChannel(const std::string& version, const std::string& channel, Deps deps) {
  UpdateManager m(version, channel, deps.updatePath ? deps.updatePath() : getUpdateFilePath(), std::move(deps));
  return m.CheckAndUpdate(true);
}

Error ListChannels(Deps deps) {
  std::FILE* out = outOf(deps);
  // GetAvailableChannels runs CheckUpdate, which parses the current version and looks up the
  // channel. So even a plain listing needs a version that parses, and fails if the manifest lacks
  // the default channel.
  UpdateManager m("0.0.0", std::string(kDefaultChannel), deps.updatePath ? deps.updatePath() : getUpdateFilePath(),
                  std::move(deps));
  auto channels = m.GetAvailableChannels();
  if (!channels.ok()) {
    return channels.error();
  }
  std::fprintf(out, "可用的更新频道:\n\n");
  // The channels come from a std::map, so they are listed in key order, not in the manifest's
  // order.
  for (const auto& [key, c] : channels.value()) {
    std::fprintf(out, "🔸 %s (%s)\n", c.name.c_str(), key.c_str());
    std::fprintf(out, "   描述: %s\n", c.description.c_str());
    std::fprintf(out, "   最新版本: %s\n", c.latest.version.c_str());
    std::fprintf(out, "   更新类型: %s\n", c.latest.update_type.c_str());
    if (c.latest.mandatory) {
      std::fprintf(out, "   ⚠️  强制更新\n");
    }
    std::fprintf(out, "\n");
  }
  std::fflush(out);
  return {};
}

}  // namespace orvel::update
