/*
 * Polls the core's management port, publishes the answers, and watches the outbound address and
 * pings peers beside it. StartTask ticks at a fixed interval and hands each tick to RunCoreCheck,
 * which replaces the peer table, the node flag and the core info one after another for the getters
 * to read. The failure count is process-wide: a successful query clears it, and handlerErr turns
 * ten failures in a row into a reconnection. NetworkChangeDetector compares addresses on its own
 * thread, while KeepAlive feeds DeviceAddresses into PreheatList as long as the state is Online.
 */
#include "app/checks.h"

#include <oping.h>
#include <unistd.h>

#include "app/core_app.h"
#include "cloud/queries.h"
#include "config/config.h"
#include "host/interfaces.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/snapshot.h"
#include "util/task.h"

namespace orvel::app {
namespace {

// Starts as an empty table, and a failed query also stores an empty one, so PeerTable() does not
// return null.
Snapshot<const std::vector<core::Row>> peerTable{std::make_shared<const std::vector<core::Row>>()};
Snapshot<const core::Info> coreInfo;
std::atomic<bool> usingNode{false};
std::atomic<int> failures{0};

// The path of each peer row as the core names it (`mode`: "p2p" for a direct connection).
std::vector<std::string> peerPaths(const std::vector<core::Row>& rows) {
  // The result has one entry per row in the same order, so index i belongs to row i:
  // {"mode":"p2p"} followed by a row without a text mode gives "p2p" and "".
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string mode;
    if (row.is_object()) {
      if (auto it = row.find("mode"); it != row.end() && it->is_string()) {
        mode = it->get<std::string>();
      }
    }
    out.push_back(std::move(mode));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> DeviceAddresses() {
  auto reply = cloud::GetResult(cloud::httpx::Form{{"uuid", {config::GetString("account_number")}}}, "true");
  if (!reply.ok()) {
    return reply.error();
  }
  std::vector<std::string> out;
  const auto& data = reply.value().Data;
  // Data that is not an array gives an empty list and no error. KeepAlive relies on the
  // difference: it ends on an error but tries again after an empty list.
  if (data.is_array()) {
    for (const auto& entry : data) {
      if (entry.is_object() && entry.contains("networking_ip") && entry["networking_ip"].is_string()) {
        out.push_back(entry["networking_ip"].get<std::string>());
      }
    }
  }
  return out;
}

std::vector<std::string> GetIpList() {
  auto list = DeviceAddresses();
  if (!list.ok()) {
    LOG_ERROR("获取客户端列表失败:{} ,停止PING保活", list.error().message());
    return {};
  }
  return list.value();
}

NetworkChangeDetector::NetworkChangeDetector(std::chrono::milliseconds interval, std::function<void()> callback,
                                             std::function<std::string()> probe)
    : interval_(interval), callback_(std::move(callback)), probe_(std::move(probe)) {
  if (!probe_) {
    probe_ = [] { return host::GetLocalIP(); };
  }
  // This is the baseline for CheckOnce. If it is empty, the first address found later counts as a
  // change and runs the callback.
  previousOutboundIP_ = probe_();
  LOG_INFO("初始化网络IP: {}", previousOutboundIP_);
}

NetworkChangeDetector::~NetworkChangeDetector() { Stop(); }

void NetworkChangeDetector::Start() {
  std::lock_guard lock(mu_);
  // A second Start does nothing until Stop has taken the task out. The recorded address survives a
  // Stop, so a change in between is reported by the first look after a restart.
  if (task_.joinable()) {
    return;
  }
  task_ = orvel::StartTask([this](std::stop_token st) {
    NameThread("net-watch");
    // Nobody notifies this pair; it exists so that the stop token can cut the wait short.
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      std::unique_lock lk(m);
      // The predicate is constantly false, so a spurious wake-up does not shorten the interval and
      // the call returns false on timeout and stop alike. The stop check below tells the two
      // apart.
      if (cv.wait_for(lk, st, interval_, [] { return false; })) {
        break;
      }
      if (st.stop_requested()) {
        break;
      }
      CheckOnce();
    }
  });
}

void NetworkChangeDetector::Stop() {
  // Moved out under mu_ but joined after its release: CheckOnce takes mu_ on that thread, and a
  // join under the lock could wait forever. For the same reason the callback must not call Stop,
  // which would join its own thread.
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

bool NetworkChangeDetector::IsRunning() const {
  std::lock_guard lock(mu_);
  return task_.joinable();
}

bool NetworkChangeDetector::CheckOnce() {
  auto now = probe_();
  std::string old;
  {
    std::lock_guard lock(mu_);
    // An unknown address is ignored and the old one kept, so the sequence A, unknown, A runs no
    // callback, while A, unknown, B runs it once.
    if (now.empty() || now == previousOutboundIP_) {
      return false;
    }
    old = previousOutboundIP_;
    previousOutboundIP_ = now;
  }
  LOG_INFO("网络IP变化: {} -> {}", old, now);
  LOG_INFO("检测到网络出口IP变化，准备重启应用");
  callback_();
  return true;
}

// The caller's pointer keeps its table alive and unchanged while later checks publish new ones.
std::shared_ptr<const std::vector<core::Row>> PeerTable() { return peerTable.load(); }
std::shared_ptr<const core::Info> CoreInfo() { return coreInfo.load(); }
bool UsingNode() { return usingNode.load(); }
void SetUsingNodeForTest(bool value) { usingNode.store(value); }

void handlerErr(int count, CoreApp& app) {
  // Until the count is reset, each further counted failure asks again, not just the tenth.
  if (count >= 10) {
    app.SetStatus(CoreStatus::Crashed);
    LOG_ERROR("连续获取边缘节点失败次数过多，尝试重启核心程序");
    app.Reconnect();
  }
}

int CheckFailureCount() { return failures.load(); }
void ResetCheckFailures() { failures.store(0); }

void RunCoreCheck(CoreApp& app, const CheckOptions& options) {
  auto active = [&] {
    auto state = app.GetStatus();
    return state == CoreStatus::Connected || state == CoreStatus::Online;
  };
  core::MgmtClient& mgmt = options.mgmt != nullptr ? *options.mgmt : core::DefaultMgmt();
  const int port = options.mgmtPort;
  // A failure counts only while the connection it was about is still up: a reconnection
  // that began during the query has already given this core up.
  auto account = [&](const Error& err) {
    if (err) {
      if (!active()) {
        return false;
      }
      // A failed query does not end the run while the state stays up, so a silent core adds three
      // per run: 3, 6, 9, and the first query of the fourth run reaches 10.
      int n = ++failures;
      LOG_ERROR("获取边缘节点失败，错误信息：{}", err.message());
      handlerErr(n, app);
    } else {
      failures.store(0);
    }
    return true;
  };
  // Without a connection the values published last stay in place.
  if (!active()) {
    return;
  }
  auto edges = mgmt.GetData("r 1 edges", port);
  auto rows = std::make_shared<const std::vector<core::Row>>(edges.ok() ? edges.value() : std::vector<core::Row>{});
  peerTable.store(rows);
  metrics::SetPeerPaths(peerPaths(*rows));
  if (!account(edges.error()) || !active()) {
    return;
  }
  auto node = mgmt.IsUsingNode(port);
  // A failed query publishes false rather than keeping the earlier answer.
  usingNode.store(node.ok() && node.value());
  if (!account(node.error()) || !active()) {
    return;
  }
  auto info = mgmt.GetInfo(port);
  coreInfo.store(info.ok() ? std::make_shared<const core::Info>(info.value()) : nullptr);
  account(info.error());
}

void StartTask(std::shared_ptr<CoreApp> app, CheckOptions options, std::stop_token stop) {
  Go("checks", [app = std::move(app), options, stop] {
    // Shared with the run tasks, because a run may outlast the scheduler.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      // Advanced from the planned time, not from now, so delays do not add up: ticks stay at 1 s,
      // 2 s, 3 s after the start with the default interval.
      next += options.interval;
      std::unique_lock lk(m);
      if (cv.wait_until(lk, stop, next, [] { return false; }) || stop.stop_requested()) {
        break;
      }
      lk.unlock();
      if (busy->exchange(true)) {
        continue;  // the previous run still waits for the core
      }
      // A slow run must not delay the schedule.
      Go("check-run", [app, options, busy] {
        // Clears the flag however the run ends; a flag left set would make the scheduler skip
        // every later tick.
        struct Release {
          std::atomic<bool>& flag;
          ~Release() { flag.store(false); }
        } release{*busy};
        RunCoreCheck(*app, options);
      });
    }
  });
}

void PreheatList(const std::vector<std::string>& addresses) {
  if (addresses.empty()) {
    return;
  }
  // Raw ICMP sockets need root; the library aborts instead of failing without it.
  if (::geteuid() != 0) {
    LOG_DEBUG("PreheatList: no root rights, ping skipped");
    return;
  }
  pingobj_t* ping = ping_construct();
  if (ping == nullptr) {
    return;
  }
  double timeout = 1.0;
  ping_setopt(ping, PING_OPT_TIMEOUT, &timeout);
  std::string data(24, 'x');
  ping_setopt(ping, PING_OPT_DATA, data.data());
  int added = 0;
  for (const auto& a : addresses) {
    // An address that cannot be added is left out; if none could be, the send loop does not start.
    if (ping_host_add(ping, a.c_str()) == 0) {
      ++added;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 4 && added > 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (ping_send(ping) < 0) {
      break;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    // Fills the round up to one second, so 0.2 s of pinging is followed by 0.8 s of sleep. The
    // pause is dropped if it would reach the deadline.
    if (spent < std::chrono::seconds(1) && std::chrono::steady_clock::now() + (std::chrono::seconds(1) - spent) < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(1) - spent);
    }
  }
  ping_destroy(ping);
}

void KeepAlive(std::shared_ptr<CoreApp> app, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto sleepFor = [&](std::chrono::milliseconds d) {
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, d, [] { return false; });
  };
  while (!stop.stop_requested()) {
    if (app->GetStatus() != CoreStatus::Online) {
      sleepFor(std::chrono::seconds(1));
      continue;
    }
    auto list = DeviceAddresses();
    if (!list.ok()) {
      LOG_ERROR("获取客户端列表失败:{} ,停止PING保活", list.error().message());
      return;
    }
    // The pings do not watch the stop token; a stop is noticed once they have ended, and then cuts
    // the pause short.
    if (!list.value().empty()) {
      PreheatList(list.value());
      sleepFor(std::chrono::seconds(3));
    } else {
      sleepFor(std::chrono::seconds(10));
    }
  }
}

}  // namespace orvel::app
