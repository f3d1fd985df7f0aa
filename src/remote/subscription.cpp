// The subscription task of the daemon.
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "remote/remote.h"

namespace orvel::remote {

void RunSubscription(const SubscriptionDeps& deps) {
  auto account = deps.account ? deps.account : [] { return config::GetString("account_number"); };
  auto waitForStop = deps.waitForStop ? deps.waitForStop : [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return false;
  };
  LOG_INFO("启动Socket服务...");
  for (;;) {
    std::string uuid = account();
    if (uuid.empty()) {
      if (waitForStop(deps.timings.accountPoll)) {
        break;
      }
      continue;
    }
    auto client = std::make_shared<RedisSubClient>(uuid, deps.settings, deps.commands, deps.timings);
    if (deps.setCurrent) {
      deps.setCurrent(client);
    }
    // A shutdown that closed the previous client before this one was published must still
    // end this one.
    if (waitForStop(std::chrono::milliseconds(0))) {
      client->Close();
    }
    client->Run();
    client->Close();
    // The daemon's stop signal, not the passing state "关闭中...", ends the task: a
    // reconnection after a logout also passes through that state.
    if (waitForStop(std::chrono::milliseconds(0))) {
      break;
    }
    LOG_INFO("Socket服务断开，等待重连...");
    if (waitForStop(deps.timings.resubscribeWait)) {
      break;
    }
  }
  LOG_INFO("程序关闭，退出Socket服务...");
}

}  // namespace orvel::remote
