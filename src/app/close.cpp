// The connection's way down: Close undoes the host steps and stops the core within its
// deadline; CloseAll also ends the port mapping and the remote-command subscription.
#include <future>

#include "app/core_app.h"
#include "cloud/queries.h"
#include "host/os_type.h"
#include "log/log.h"
#include "util/task.h"

namespace orvel::app {

void CoreApp::Close() {
  {
    // From here on no connection run started before this Close launches a core.
    std::lock_guard lock(launchMu_);
    ++closeEpoch_;
  }
  LOG_INFO("开始关闭...");
  cloud::DefaultCloudQueries().ForgetOnlineStatus();
  resetCounters();
  SetStatus(CoreStatus::Closing);
  auto client = Client();
  if (auto err = deps_.host->CloseRouting(client.get())) {
    LOG_ERROR("Close-->CloseRouting Err:{}", err.message());
  } else {
    LOG_INFO("Close-->CloseRouting Success");
  }

  auto deadline = std::chrono::steady_clock::now() + deps_.timings.closeDeadline;
  auto self = shared_from_this();
  // Shared futures: an unfinished task is handed to a background waiter below.
  auto stopTask = std::async(std::launch::async, [self] {
    RunGuarded([&] {
      if (auto cmd = self->CoreAppCmd()) {
        cmd->SetReturnExit(kReturnExitOnRequest);
        if (auto err = cmd->Stop()) {
          LOG_ERROR("Close-->核心程序关闭失败:{}", err.message());
        } else {
          LOG_INFO("Close-->核心程序关闭成功");
        }
      }
    });
  }).share();
  int mappedPort = LocalUDPPort();
  Go("portmap-del", [self, mappedPort] { self->deps_.host->DeletePortMapping(mappedPort); });
  deps_.host->StopAllForwardServer();
  auto firewallTask = std::async(std::launch::async, [self, client] {
    RunGuarded([&] {
      LOG_INFO("Close-->开始删除防火墙规则");
      if (!client) {
        LOG_INFO("Client is nil, skip remove firewall");
        return;
      }
      if (auto err = self->deps_.host->RemoveFirewallInRule(client->NetworkingIp)) {
        LOG_ERROR("{}", err.message());
      }
      LOG_INFO("Close-->删除防火墙规则成功");
      if (host::GetOSType() == host::OSType::OpenWRT) {
        LOG_INFO("Close-->开始删除OpenWRT防火墙规则");
        if (auto err = self->deps_.host->RemoveOpenWRTFirewall()) {
          LOG_ERROR("RemoveOpenWRTFirewall Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTFirewall Success");
        }
        LOG_INFO("Close-->开始删除OpenWRT转发规则");
        if (auto err = self->deps_.host->CleanDuplicateOpenWRTForwardingRules()) {
          LOG_ERROR("RemoveOpenWRTForwardingRules Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTForwardingRules Success");
        }
        LOG_INFO("Close-->开始删除OpenWRT网络接口");
        if (auto err = self->deps_.host->RemoveOpenWRTInterface()) {
          LOG_ERROR("RemoveOpenWRTInterface Err:{}", err.message());
        } else {
          LOG_INFO("RemoveOpenWRTInterface Success");
        }
      }
    });
  }).share();
  bool finished = stopTask.wait_until(deadline) == std::future_status::ready &&
                  firewallTask.wait_until(deadline) == std::future_status::ready;
  if (finished) {
    LOG_INFO("Close-->所有关闭操作已完成");
  } else {
    LOG_WARN("Close-->关闭操作超时，已强制继续");
    // Unfinished tasks go on in the background; a std::future from async would block here.
    Go("core-close", [s = stopTask, f = firewallTask] {
      s.wait();
      f.wait();
    });
  }
  SetStatus(CoreStatus::CloseFinished);
  LOG_INFO("关闭完成");
}

void CoreApp::CloseAll() {
  LOG_INFO("Orvel组网准备关闭...");
  Close();
  deps_.host->FinishPortMapping();
  LOG_INFO("关闭Socket服务...");
  CloseWebSocket();
  SetStatus(CoreStatus::Closed);
  LOG_INFO("Orvel组网关闭完成");
}

}  // namespace orvel::app
