// Reactions to the core's output, reconnection, and the online listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "app/checks.h"
#include "app/core_app.h"
#include "cloud/queries.h"
#include "config/config.h"
#include "core/edge_err.h"
#include "host/interfaces.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/task.h"

namespace orvel::app {
namespace {

// A TCP connect to ip:port within the deadline; nothing is sent.
bool probeTcp(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  // inet_pton accepts numeric addresses only, so a host name fails both attempts and gives false
  // without a socket being opened or a name lookup delaying the probe.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return false;
  }
  // Non-blocking, so that connect returns at once and poll below sets the deadline; a blocking
  // connect would wait as long as the kernel keeps retrying.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout gives 0 and a failed poll gives -1; both leave ok false.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      // A writable socket only means the attempt has ended. A refused connection wakes poll as
      // well, and SO_ERROR tells the two apart: 0 when connected, ECONNREFUSED when refused.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}


}  // namespace

// Runs on the thread that reads the core's output, so it must not wait for the core to end:
// Reconnect and stopCoreOffReader pass that work to other tasks. A line is either plain output
// (code 0), where "[OK]" marks the connection as made, or an error whose code picks the reaction.
void CoreApp::OnStdoutLine(const std::string& line) {
  int code = core::IsEdgeErr(line);
  if (code == 0) {
    LOG_INFO("CoreApp: {}", line);
    if (line.find("[OK]") != std::string::npos) {
      SetStatus(CoreStatus::Connected);
      LOG_INFO("Orvel组网已成功组网");
      resetCounters();
      SuccessCallFunc();
    }
    return;
  }
  LOG_ERROR("CoreApp: {}", line);
  // Counts one kind of error and reconnects when the count reaches its threshold. For address
  // errors the threshold is 10: the first nine are only logged, the tenth sets the counter back to
  // 0 and reconnects. The lock covers just the counter, so Reconnect, which calls resetCounters,
  // is not entered with countersMu_ held.
  auto escalate = [&](int& counter, int threshold, std::string_view countText, std::string_view warnText) {
    int n;
    {
      std::lock_guard lock(countersMu_);
      n = ++counter;
    }
    LOG_ERROR("{} ({}/{})", countText, n, threshold);
    if (n < threshold) {
      return;
    }
    // The text arrives as a parameter, so fmt cannot check it at compile time; fmt::runtime allows
    // that, and n fills its single {}.
    LOG_WARN("{}", fmt::format(fmt::runtime(warnText), n));
    {
      std::lock_guard lock(countersMu_);
      counter = 0;
    }
    SetStatus(CoreStatus::NetworkError);
    Reconnect();
  };
  switch (code) {
    // Judged by how long the errors have lasted, not by their number. With a window of 3 minutes,
    // errors at minutes 0, 1 and 3 give durations of 0, 1 and 3, and the third one reconnects.
    case 2: {
      auto now = std::chrono::steady_clock::now();
      int count;
      std::chrono::steady_clock::duration d;
      {
        std::lock_guard lock(countersMu_);
        // lastSupernodeErrTime holds the time of the first error in the current run and stays put
        // while the run lasts; the default time_point means that no run is open.
        if (counters_.lastSupernodeErrTime != std::chrono::steady_clock::time_point{}) {
          ++counters_.supernodeErrCount;
        } else {
          counters_.lastSupernodeErrTime = now;
          counters_.supernodeErrCount = 1;
        }
        count = counters_.supernodeErrCount;
        d = now - counters_.lastSupernodeErrTime;
      }
      double minutes = std::chrono::duration<double>(d).count() / 60.0;
      LOG_ERROR("检测到超级节点不响应错误 (第{}次，已持续{:.1f}分钟)", count, minutes);
      if (d >= deps_.timings.supernodeWindow) {
        LOG_WARN("超级节点持续3分钟不响应，触发重连以尝试切换到其他超级节点");
        {
          // Closes the run, so the next error starts a new one with count 1 and duration 0.
          std::lock_guard lock(countersMu_);
          counters_.supernodeErrCount = 0;
          counters_.lastSupernodeErrTime = {};
        }
        SetStatus(CoreStatus::NetworkError);
        Reconnect();
      }
      // Only a warning: a burst of more than 100 errors does not itself cause a reconnection.
      if (count > 100 && d < deps_.timings.supernodeBurst) {
        LOG_WARN("检测到频繁的超级节点错误，可能存在持续的网络问题");
      }
      break;
    }
    // Each such error moves the stored transfer mode one step on: 0 becomes 1, 1 becomes 2, and
    // any other value stays. The reconnection follows in all three cases, but not when the new
    // mode cannot be stored: then the status and the connection are left as they are.
    case 4: {
      LOG_WARN("检测到WSAGetLastError错误，正在尝试切换到中转模式");
      auto mode = config::GetInt("forcedTransfer");
      if (mode == 0 || mode == 1) {
        bool toUdp = mode == 0;
        LOG_INFO("{}", toUdp ? "当前传输模式为直连(0)，切换为UDP中转模式(1)" : "当前传输模式为UDP中转(1)，切换为TCP中转模式(2)");
        if (auto err = config::WriteAdvancedSettings(toUdp ? "1" : "2", "", "", "", "", "", "n")) {
          LOG_ERROR("{}{}", toUdp ? "设置UDP中转模式失败: " : "设置TCP中转模式失败: ", err.message());
          return;
        }
        LOG_INFO("{}", toUdp ? "已成功切换到UDP中转模式，将触发重连" : "已成功切换到TCP中转模式，将触发重连");
      } else {
        LOG_WARN("当前已是TCP中转模式(2)，无法进一步切换传输模式");
      }
      SetStatus(CoreStatus::NetworkError);
      Reconnect();
      break;
    }
    // The core is stopped and no reconnection is requested from here.
    case 5:
      SetStatus(CoreStatus::InterfaceError);
      stopCoreOffReader();
      break;
    case 6:
      escalate(counters_.addressErrCount, 10, "检测到无法分配请求的地址错误", "地址分配错误累计出现{}次，触发重连");
      break;
    case 7:
      escalate(counters_.bufferSpaceErrCount, 50, "检测到网络缓冲区空间不足错误: No buffer space available",
               "缓冲区空间不足错误累计出现{}次，触发重连");
      break;
    default:
      break;
  }
}

// Any line on stderr stops the core; the access-denied text only adds a status that tells the user
// why.
void CoreApp::OnStderrLine(const std::string& line) {
  LOG_ERROR("CoreAppCmd StderrRead line:{}", line);
  if (line.find("拒绝访问") != std::string::npos) {
    LOG_ERROR("检测到程序被安全软件阻止");
    SetStatus(CoreStatus::BlockedBySecurity);
  }
  stopCoreOffReader();
}

void CoreApp::stopCoreOffReader() {
  if (auto cmd = CoreAppCmd()) {
    // Stop waits until the core has ended and its output is read to the end, which takes the
    // reader calling us: it must not wait on itself.
    std::weak_ptr<core::CmdX> weak = cmd;
    // The task is tied to the core that is current now. If that object has been released by the
    // time the task runs, lock gives null and nothing is stopped, so a newer core is not hit by
    // mistake.
    Go("core-stop", [weak] {
      if (auto c = weak.lock()) {
        if (auto err = c->Stop()) {
          LOG_ERROR("Stop Err:{}", err.message());
        }
      }
    });
  }
}

// Callers on several threads may ask at the same time; the exchange from 0 to 1 lets one through
// and the others return. Whoever takes the flag must give it back, or each later request would be
// skipped.
void CoreApp::Reconnect() {
  int expected = 0;
  if (!reconnecting_.compare_exchange_strong(expected, 1)) {
    LOG_INFO("已有重连流程在进行中，跳过当前重连请求");
    return;
  }
  if (GetStatus() == CoreStatus::Closing || done_.IsRaised()) {
    reconnecting_.store(0);
    LOG_INFO("当前状态为关闭中，跳过重连");
    return;
  }
  LOG_INFO("Reconnect -> 开始重连流程");
  metrics::Daemon().reconnections.Inc();
  SetStatus(CoreStatus::Reconnecting);
  // Errors and failed checks of the old connection must not count against the new one.
  resetCounters();
  ResetCheckFailures();
  auto self = shared_from_this();
  Go("reconnect", [self] { self->reconnectTask(); });
}

void CoreApp::reconnectTask() {
  // Gives the reconnect flag back on every way out, early returns and exceptions included. After
  // now() the destructor does nothing: by then a newer reconnection may hold the flag, and
  // clearing it again would let a second one run beside it.
  struct Clear {
    std::atomic<int>& flag;
    bool done = false;
    void now() {
      if (!done) {
        flag.store(0);
        done = true;
      }
    }
    ~Clear() { now(); }
  } clear{reconnecting_};
  try {
    if (GetStatus() == CoreStatus::Closing) {
      LOG_INFO("重连过程中检测到关闭状态，取消重连");
      return;
    }
    LOG_INFO("doReconnect -> 开始关闭当前连接");
    auto began = std::chrono::steady_clock::now();
    Close();
    auto took = std::chrono::steady_clock::now() - began;
    // Keeps the close phase at least reconnectMinClose long. If that is 3 s and Close took 1.2 s,
    // rest is 1800 ms and is logged as "1.8s"; a rest of 400 ms is logged as "400ms".
    if (took < deps_.timings.reconnectMinClose) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.timings.reconnectMinClose - took);
      auto restText = rest.count() < 1000 ? fmt::format("{}ms", rest.count()) : fmt::format("{:g}s", rest.count() / 1000.0);
      LOG_INFO("关闭流程完成，但为确保资源释放，额外等待 {}", restText);
      sleepOrDone(rest);
    }
    // Asked again because Close and the wait take time, in which a shutdown may have begun.
    if (GetStatus() == CoreStatus::Closing) {
      LOG_INFO("重连过程中检测到关闭状态，取消重连");
      return;
    }
    // Holds the reconnection while the user keeps the core closed. Once the status is
    // ManualClosed, the loop polls until other code changes it, then looks at GetCloseCoreApp
    // again and goes on only if that is false.
    while (!done_.IsRaised()) {
      if (GetStatus() != CoreStatus::ManualClosed) {
        if (!GetCloseCoreApp()) {
          break;
        }
        SetStatus(CoreStatus::ManualClosed);
      }
      sleepOrDone(deps_.timings.manualHoldPoll);
    }
    if (done_.IsRaised()) {
      return;
    }
    LOG_INFO("doReconnect -> 开始新的连接流程...");
    // Read after this task's own Close and before Login, so that a Close arriving during Login or
    // Forward already makes the run stale.
    auto epoch = closeEpoch();
    Login();
    Forward();
    auto self = shared_from_this();
    // Cleared before the connection task starts, so that a manual close it meets can start
    // the reconnection that holds it; a later Close makes this run stale anyway.
    clear.now();
    Go("connect", [self, epoch] { self->connectIn(epoch); });
    LOG_INFO("doReconnect -> 重连流程完成");
  } catch (const std::exception& e) {
    LOG_ERROR("重连过程中发生panic: {}", e.what());
    log::LogPanicWithStack(e.what());
  } catch (...) {
    LOG_ERROR("重连过程中发生panic: unknown");
    log::LogPanicWithStack("unknown");
  }
}

void CoreApp::onlineListener() {
  RunGuarded([&] {
    LOG_INFO("开始在线监听");
    // WaitFor comes first, so the first check runs one full interval after the start; it gives
    // true once done_ is raised, which ends the loop.
    while (!done_.WaitFor(deps_.timings.onlineCheckInterval)) {
      OnlineCheck();
    }
    LOG_INFO("在线监听退出");
  });
}

// Decides whether a connected core is really online, from the cheapest evidence to the dearest:
// the interface's MAC address, a probe of the peers, then the cloud's view.
void CoreApp::OnlineCheck() {
  auto state = GetStatus();
  if (state != CoreStatus::Connected && state != CoreStatus::LineDown) {
    return;
  }
  auto client = Client();
  if (!client) {
    LOG_ERROR("客户端配置为空");
    return;
  }
  auto mac = deps_.macLookup ? deps_.macLookup(client->NetworkingIp) : host::GetMacAddress(client->NetworkingIp);
  if (!mac.ok()) {
    LOG_ERROR("GetMacAddress Err:{}", mac.error().message());
    return;
  }
  if (mac.value().empty()) {
    LOG_ERROR("获取网卡Mac地址为空");
    return;
  }
  if (mac.value() != client->MacAddress) {
    SetStatus(CoreStatus::MacMismatch);
    LOG_INFO("因为Mac地址不一致，关闭核心程序，等待重新连接，当前Mac地址:{}，网卡Mac地址:{}", client->MacAddress, mac.value());
    Reconnect();
    return;
  }
  if (CheckOnline()) {
    SetStatus(CoreStatus::Online);
    LOG_INFO("因为服务器在线，设置状态为在线");
    return;
  }
  if (UsingNode()) {
    auto answer = cloud::GetStatusNew2(client->NetworkName, mac.value(), client->NetworkingIp, client->SupernodeAddress);
    if (answer.error) {
      LOG_ERROR("GetStatusNew2 Err:{}", answer.error.message());
    } else if (answer.status == 2) {
      SetStatus(CoreStatus::Online);
      LOG_INFO("组网信息已同步到官网后台");
    } else {
      LOG_INFO("组网信息未同步到官网后台");
    }
    noNodeCount_ = 0;
    return;
  }
  // Counts checks in a row that found neither a peer nor a node in use. With a limit of 3, two
  // checks only wait and the third reports a crash and reconnects.
  ++noNodeCount_;
  if (noNodeCount_ < deps_.timings.noNodeLimit) {
    LOG_INFO("没有使用节点，等待自动重连");
    return;
  }
  SetStatus(CoreStatus::Crashed);
  LOG_ERROR("因为没有使用节点次数过多，核心程序已崩溃");
  Reconnect();
  noNodeCount_ = 0;
}

bool CoreApp::CheckOnline() {
  auto ips = GetIpList();
  if (ips.empty()) {
    return false;
  }
  // Shared by pointer because CheckOnline may return while probes are still running; the last
  // holder frees it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    bool ok = false;
  };
  auto shared = std::make_shared<Shared>();
  // Set before the first thread starts, so a quick probe cannot bring the count to 0 while others
  // are still to come.
  shared->pending = static_cast<int>(ips.size());
  auto timeout = deps_.timings.onlineProbeTimeout;
  int port = deps_.apiPort;
  for (const auto& ip : ips) {
    // Abandoned probes finish on their own within the timeout.
    std::thread([shared, ip, port, timeout] {
      NameThread("online-probe");
      bool ok = probeTcp(ip, port, timeout);
      std::lock_guard lock(shared->mu);
      shared->ok = shared->ok || ok;
      --shared->pending;
      shared->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mu);
  // Ends at the first success, when the last probe has failed, or at the timeout. With five peers
  // of which one answers after 20 ms, the result is true then, without waiting for the other four.
  shared->cv.wait_for(lock, timeout, [&] { return shared->ok || shared->pending == 0; });
  return shared->ok;
}

// Only a connection that is up is renewed; in other states the change is just logged, so a
// connection attempt already under way is not disturbed.
void CoreApp::OnNetworkChange() {
  auto state = GetStatus();
  if (state == CoreStatus::Connected || state == CoreStatus::Online) {
    LOG_INFO("检测到网络环境变化(出口IP变化)，准备重新连接");
    Reconnect();
  } else {
    LOG_INFO("检测到网络环境变化，但当前状态为{}，不触发重连", String(state));
  }
}

}  // namespace orvel::app
