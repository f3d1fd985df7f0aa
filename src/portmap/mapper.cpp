// The mapping run, the add and delete operations with their stop rules, and the renewal task.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "host/interfaces.h"
#include "log/log.h"
#include "portmap/portmap.h"
#include "util/task.h"

namespace orvel::portmap {
namespace {

constexpr std::array<const char*, 2> kProtocols = {"udp", "tcp"};

// The log texts of one operation, by protocol (UDP, TCP).
struct Texts {
  std::array<const char*, 2> natpmpFailed, natpmpDone, upnpFailed, upnpDone;
};
constexpr Texts kAddTexts = {
    {"网络 | NAT-PMP | UDP端口映射失败: {}", "网络 | NAT-PMP | TCP端口映射失败: {}"},
    {"网络 | NAT-PMP | UDP端口映射成功 | 本地端口: {}", "网络 | NAT-PMP | TCP端口映射成功 | 本地端口: {}"},
    {"网络 | UPnP | UDP端口映射失败: {}", "网络 | UPnP | TCP端口映射失败: {}"},
    {"网络 | UPnP | UDP端口映射成功 | 本地端口: {}", "网络 | UPnP | TCP端口映射成功 | 本地端口: {}"},
};
constexpr Texts kDeleteTexts = {
    {"网络 | NAT-PMP | 删除UDP端口映射失败: {}", "网络 | NAT-PMP | 删除TCP端口映射失败: {}"},
    {"网络 | NAT-PMP | 删除UDP端口映射成功 | 本地端口: {}", "网络 | NAT-PMP | 删除TCP端口映射成功 | 本地端口: {}"},
    {"网络 | UPnP | 删除UDP端口映射失败: {}", "网络 | UPnP | 删除TCP端口映射失败: {}"},
    {"网络 | UPnP | 删除UDP端口映射成功 | 本地端口: {}", "网络 | UPnP | 删除TCP端口映射成功 | 本地端口: {}"},
};

// The renewal stop signal: closed at most once, every waiter wakes.
struct Signal {
  std::mutex mu;  // guards below
  std::condition_variable cv;
  bool closed = false;

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// The renewal timer: once stopped it never fires again.
struct Timer {
  std::atomic<bool> stopped{false};
};

}  // namespace

struct Mapper::State : std::enable_shared_from_this<Mapper::State> {
  explicit State(MapperOptions o) : options(std::move(o)) {}

  MapperOptions options;
  std::stop_source cancel;  // ends waits on routers (exit, destruction)

  // The mapping lock: held for the whole of every add or delete.
  std::mutex mappingMu;  // guards below (the flags are atomic only so tests can read them)
  std::atomic<bool> natpmpEnabled{true};
  std::atomic<bool> upnpEnabled{true};

  std::mutex renewalMu;  // guards below
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  bool stopClosed = false;
  std::shared_ptr<Timer> timer;

  std::mutex workMu;  // guards below
  std::condition_variable_any workCv;
  int inflight = 0;  // runs, renewal tasks, adds and deletes

  std::mutex runMu;  // guards below
  std::condition_variable_any runCv;
  std::uint64_t runGeneration = 0;  // the current run's number; a change ends any other run
  bool runActive = false;
  int runMapped = 0;  // the port the active run has mapped

  std::atomic<int> renewals{0};
  std::atomic<int> operations{0};

  // Counts one piece of work for Drain.
  struct Work {
    explicit Work(State& s) : s(s) {
      std::lock_guard lock(s.workMu);
      ++s.inflight;
    }
    ~Work() {
      {
        std::lock_guard lock(s.workMu);
        --s.inflight;
      }
      s.workCv.notify_all();
    }
    State& s;
  };

  // Runs fn in a background task that Drain waits for.
  void background(std::function<void(State&)> fn) {
    auto work = std::make_shared<Work>(*this);
    Go([self = shared_from_this(), work, fn = std::move(fn)] { fn(*self); });
  }

  void closeStopLocked() {
    if (!stopClosed) {
      stop->Close();
      stopClosed = true;
    }
  }

  void operation(int port, bool add);
  void renew(int port, std::shared_ptr<Timer> t, std::shared_ptr<Signal> sig);
};

void Mapper::State::operation(int port, bool add) {
  if (port < 1 || port > 65535) {
    return;  // nothing was mapped; NAT-PMP with internal port 0 would remove every mapping
  }
  Work work(*this);
  ++operations;
  const Texts& t = add ? kAddTexts : kDeleteTexts;
  const std::string description(kDescription);
  std::lock_guard lock(mappingMu);
  // Once cancelled (the daemon is ending), an add still queued here would land after the
  // final delete and outlive the process on the router: it sends nothing. A delete still
  // sends its NAT-PMP requests (without waiting for answers) and skips UPnP.
  auto dropped = [&] { return add && cancel.stop_requested(); };
  if (dropped()) {
    return;
  }
  auto gateway = options.gateway ? options.gateway() : host::GetGateway();
  if (!gateway.ok()) {
    LOG_DEBUG("网络 | UPnP | 获取网关地址失败: {}", gateway.error().message());
  }
  if (natpmpEnabled.load() && gateway.ok()) {
    NatPMPClient client(*gateway, options.timings, cancel.get_token());
    for (size_t i = 0; i < kProtocols.size() && natpmpEnabled.load() && !dropped(); ++i) {
      Error err = add ? client.AddPortMapping(kProtocols[i], port, port, description, kNatPmpLifetime).error()
                      : client.DeletePortMapping(kProtocols[i], port, port);
      if (!err) {
        LOG_INFO(fmt::runtime(t.natpmpDone[i]), port);
        continue;
      }
      LOG_DEBUG(fmt::runtime(t.natpmpFailed[i]), err.message());
      auto kind = client.LastFailure();
      if (kind == NatPmpFailure::Refused || kind == NatPmpFailure::NoAnswer) {
        LOG_DEBUG("网络 | NAT-PMP | 服务不可用，停止尝试");
        natpmpEnabled.store(false);
      }
    }
  }
  if (!upnpEnabled.load() || cancel.stop_requested()) {
    return;
  }
  auto client = NewUPnPClient(options.timings, cancel.get_token());
  if (!client.ok()) {
    LOG_DEBUG("网络 | UPnP | 服务发现失败: {}", client.error().message());
    if (client.error().message() == kNoUpnpDevice) {
      LOG_DEBUG("网络 | UPnP | 服务不可用，停止尝试");
      upnpEnabled.store(false);
    }
    return;
  }
  for (size_t i = 0; i < kProtocols.size() && !cancel.stop_requested(); ++i) {
    Error err = add ? client.value()->AddPortMapping(kProtocols[i], port, port, description, kNatPmpLifetime).error()
                    : client.value()->DeletePortMapping(kProtocols[i], port, port);
    if (err) {
      LOG_DEBUG(fmt::runtime(t.upnpFailed[i]), err.message());
    } else {
      LOG_INFO(fmt::runtime(t.upnpDone[i]), port);
    }
  }
}

void Mapper::State::renew(int port, std::shared_ptr<Timer> t, std::shared_ptr<Signal> sig) {
  Work work(*this);
  ++renewals;
  LOG_INFO("网络 | UPnP/NAT-PMP | 启动端口映射续期服务 | 本地端口: {}", port);
  // Exit and destruction end the task like its stop signal does.
  std::stop_callback onCancel(cancel.get_token(), [sig] { sig->Close(); });
  auto next = std::chrono::steady_clock::now() + options.timings.renewal;
  std::unique_lock lock(sig->mu);
  for (;;) {
    if (t->stopped.load()) {
      sig->cv.wait(lock, [&] { return sig->closed; });
    } else {
      sig->cv.wait_until(lock, next, [&] { return sig->closed; });
    }
    if (sig->closed) {
      break;
    }
    if (std::chrono::steady_clock::now() < next || t->stopped.load()) {
      continue;
    }
    next += options.timings.renewal;
    lock.unlock();
    LOG_DEBUG("网络 | UPnP/NAT-PMP | 执行端口映射续期 | 本地端口: {}", port);
    operation(port, true);
    lock.lock();
  }
  lock.unlock();
  LOG_DEBUG("网络 | UPnP/NAT-PMP | 停止端口映射续期 | 本地端口: {}", port);
  --renewals;
}

Mapper::Mapper(MapperOptions options) : s_(std::make_shared<State>(std::move(options))) {}

Mapper::~Mapper() { Drain(s_->options.timings.exitGrace); }

void Mapper::UseUpnp(const RunHooks& hooks) {
  State& s = *s_;
  State::Work work(s);
  std::uint64_t mine = 0;
  {
    // At most one run: an earlier one that has not yet seen its connection end ends now, and
    // its final delete is done before this run maps anything.
    std::unique_lock lock(s.runMu);
    mine = ++s.runGeneration;
    s.runCv.notify_all();
    s.runCv.wait(lock, s.cancel.get_token(), [&] { return !s.runActive; });
    if (s.cancel.stop_requested() || s.runGeneration != mine) {
      return;
    }
    s.runActive = true;
    s.runMapped = 0;
  }
  {
    std::lock_guard lock(s.renewalMu);
    s.stop = std::make_shared<Signal>();
    s.stopClosed = false;
  }
  auto current = [&] {
    std::lock_guard lock(s.runMu);
    return s.runGeneration == mine && !s.cancel.stop_requested();
  };
  // This run's adds, deletes and renewal task: its final delete waits for them, so that none
  // of them can map the port again after it.
  struct Pending {
    std::mutex mu;  // guards below
    std::condition_variable_any cv;
    int count = 0;
  };
  auto pending = std::make_shared<Pending>();
  auto runBackground = [&](std::function<void(State&)> fn) {
    {
      std::lock_guard lock(pending->mu);
      ++pending->count;
    }
    s.background([pending, fn = std::move(fn)](State& st) {
      fn(st);
      {
        std::lock_guard lock(pending->mu);
        --pending->count;
      }
      pending->cv.notify_all();
    });
  };
  int mapped = 0;
  while (current() && !hooks.ended()) {
    auto addr = hooks.sockAddr ? hooks.sockAddr() : std::nullopt;
    if (addr) {
      auto port = PortOfSockAddr(*addr);
      if (!port.ok()) {
        LOG_ERROR("网络 | UPnP | 获取本地UDP端口失败: {}", port.error().message());
      } else if (*port != 0 && *port != mapped) {
        if (hooks.setLocalPort) {
          hooks.setLocalPort(*port);
        }
        LOG_DEBUG("网络 | UPnP | 获取到本地UDP端口: {}", *port);
        if (mapped != 0) {
          {
            std::lock_guard lock(s.renewalMu);
            if (s.timer) {
              s.timer->stopped.store(true);
            }
            s.closeStopLocked();
            s.stop = std::make_shared<Signal>();
            s.stopClosed = false;
          }
          runBackground([old = mapped](State& st) { st.operation(old, false); });
        }
        mapped = *port;
        {
          std::lock_guard lock(s.runMu);
          s.runMapped = mapped;
        }
        runBackground([p = mapped](State& st) { st.operation(p, true); });
        std::lock_guard lock(s.renewalMu);
        if (s.timer) {
          s.timer->stopped.store(true);
        }
        s.timer = std::make_shared<Timer>();
        runBackground([p = mapped, t = s.timer, sig = s.stop](State& st) { st.renew(p, t, sig); });
      }
    }
    std::unique_lock lock(s.runMu);
    s.runCv.wait_for(lock, s.cancel.get_token(), s.options.timings.poll, [&] { return s.runGeneration != mine; });
  }
  {
    std::lock_guard lock(s.renewalMu);
    if (s.timer) {
      s.timer->stopped.store(true);
    }
    s.closeStopLocked();
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, s.cancel.get_token(), [&] { return pending->count == 0; });
  }
  // Done in this task (itself a background task of the caller), so the next run starts after it.
  s.operation(mapped, false);
  std::lock_guard lock(s.runMu);
  s.runActive = false;
  s.runMapped = 0;
  s.runCv.notify_all();
}

int Mapper::EndRun() {
  std::lock_guard lock(s_->runMu);
  ++s_->runGeneration;
  s_->runCv.notify_all();
  return s_->runActive ? s_->runMapped : 0;
}

void Mapper::AddPortMapping(int port) { s_->operation(port, true); }
void Mapper::DeletePortMapping(int port) { s_->operation(port, false); }
bool Mapper::NatPmpEnabled() const { return s_->natpmpEnabled.load(); }
bool Mapper::UpnpEnabled() const { return s_->upnpEnabled.load(); }
int Mapper::RenewalTasks() const { return s_->renewals.load(); }
int Mapper::OperationsStarted() const { return s_->operations.load(); }

bool Mapper::Drain(std::chrono::milliseconds grace) {
  State& s = *s_;
  std::unique_lock lock(s.workMu);
  if (s.workCv.wait_for(lock, grace, [&] { return s.inflight == 0; })) {
    return true;
  }
  lock.unlock();
  s.cancel.request_stop();
  lock.lock();
  // Cancelled NAT-PMP waits, SSDP searches and UPnP exchanges end within 100 ms.
  return s.workCv.wait_for(lock, std::min<std::chrono::milliseconds>(grace, std::chrono::seconds(1)),
                           [&] { return s.inflight == 0; });
}

Mapper& DefaultMapper() {
  // Never destroyed: detached work may still hold it while the process ends.
  static Mapper* mapper = new Mapper(MapperOptions{DaemonTimings(), {}});
  return *mapper;
}

Timings DaemonTimings() {
  Timings t;
  if (const char* v = std::getenv("ORVEL_PORTMAP_RENEWAL_SECONDS"); v != nullptr) {
    std::string_view text(v);
    int seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 10800) {
      t.renewal = std::chrono::seconds(seconds);
    }
  }
  return t;
}

Result<int> PortOfSockAddr(std::string_view sockAddr) {
  auto colon = sockAddr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("address {}: missing port in address", sockAddr));
  }
  auto text = sockAddr.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Error(fmt::format("address {}: invalid port", sockAddr));
  }
  return port;
}

}  // namespace orvel::portmap
