/*
 * Keeps a child process running from a dedicated thread. StartRun launches run, which alternates
 * between runChild, blocking until the child exits or a stop is requested, and waits whose length
 * RestartPolicy picks. Stopping goes through flags under ctxMu_ and one condition variable: Stop
 * sets cancelled_, which wakes runChild or the back-off wait, and runDone_ then tells Stop that
 * the thread can be joined. The child handle has its own lock, mu. cancelled_ is not cleared
 * again, so an object serves one start and one stop.
 */
#include "supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logx.h"

namespace orvel::supervisor {

RestartPolicy::Decision RestartPolicy::OnExit(bool abnormal, std::chrono::milliseconds ranFor) {
  // The reset comes before the wait is drawn, so a crash after a good run waits backoffFirst
  // again. With the defaults, quick crashes in a row wait 1, 2, 4, 8, 16, 32, then 60 s.
  if (ranFor >= t_.goodRun) {
    next_ = t_.backoffFirst;
  }
  if (!abnormal) {
    return {};
  }
  return waitNext();
}

RestartPolicy::Decision RestartPolicy::OnCheck(ListenerOwner owner) {
  // Looks draw from the same schedule as crashes: after a first wait of 1 s, a root listener makes
  // the next one 2 s. Start leaves next_ as it is; a long enough run resets it.
  if (owner == ListenerOwner::Root) {
    return waitNext();
  }
  return {Action::Start, std::chrono::milliseconds(0)};
}

RestartPolicy::Decision RestartPolicy::waitNext() {
  Decision d{Action::Wait, next_};
  next_ = std::min(next_ * 2, t_.backoffMax);
  return d;
}

ListenerOwner LocalApiListener() {
  auto owner = LocalListenerOwner(HostPaths::Default(), 7725);
  // A failed lookup becomes None, which OnCheck answers with Start, so an unreadable socket table
  // cannot keep the daemon down.
  return owner.ok() ? owner.value() : ListenerOwner::None;
}

Result<std::string> getExecutablePath(const std::string& selfPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(selfPath).parent_path();
  // Links are resolved before going up a level, so the parent is that of the real folder:
  // /opt/orvel/bin/svc gives /opt/orvel/orvel. If resolving fails, the path is used as given.
  fs::path resolved = fs::canonical(dir, ec);
  if (!ec) {
    dir = resolved;
  }
  std::string path = (dir.parent_path() / kMainProgram).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(fmt::format("主程序不存在: {}, 错误: stat {}: {}", path, path, std::strerror(errno)));
  }
  return path;
}

SystemService::SystemService(std::string selfPath, Timings timings, std::function<ListenerOwner()> listener)
    : selfPath_(std::move(selfPath)), timings_(timings), listener_(std::move(listener)) {}

SystemService::~SystemService() {
  // Destroying a joinable std::thread ends the process, so the task must be joined or detached
  // first.
  StopRun();
}

Error SystemService::Start(service::Service&) {
  StartRun();
  return {};
}

void SystemService::StartRun() {
  SVC_LOG(Info, "{} 开始启动", kName);
  runTask_ = std::thread([this] {
    run();
    std::lock_guard lock(ctxMu_);
    runDone_ = true;
    ctxCv_.notify_all();
  });
}

Error SystemService::Stop(service::Service&) {
  SVC_LOG(Info, "{} 开始停止", kName);
  {
    std::lock_guard lock(ctxMu_);
    // Set under the lock so that a waiter between testing its predicate and going to sleep cannot
    // miss the wake-up.
    cancelled_ = true;
    ctxCv_.notify_all();
  }
  bool done = false;
  {
    std::unique_lock lock(ctxMu_);
    // stopWait has to exceed terminateWait, or Stop gives up before SIGKILL is sent; the defaults
    // are 30 s and 10 s.
    done = ctxCv_.wait_for(lock, timings_.stopWait, [&] { return runDone_; });
  }
  if (done) {
    if (runTask_.joinable()) {
      runTask_.join();
    }
    SVC_LOG(Info, "{} 已成功停止", kName);
  } else {
    SVC_LOG(Warning, "{} 停止超时，强制退出", kName);
    // The process ends right after; the task must not be joined.
    if (runTask_.joinable()) {
      runTask_.detach();
    }
  }
  return {};
}

void SystemService::StopRun() {
  // Makes a repeated call, or one without a start, do nothing: Stop leaves the thread joined or
  // detached.
  if (!runTask_.joinable()) {
    return;
  }
  struct NoService : service::Service {
    Error Run() override { return {}; }
    Error Start() override { return {}; }
    Error Stop() override { return {}; }
    Error Restart() override { return {}; }
    Error Install() override { return {}; }
    Error Uninstall() override { return {}; }
    Result<service::Status> GetStatus() override { return service::Status::Unknown; }
    std::string String() const override { return std::string(kName); }
    std::string Platform() const override { return ""; }
  } none;
  Stop(none);
}

pid_t SystemService::ChildPid() const {
  std::shared_lock lock(mu);
  return coreAppCmd ? coreAppCmd->Pid() : 0;
}

bool SystemService::waitCancelledFor(std::chrono::milliseconds d) {
  std::unique_lock lock(ctxMu_);
  // True means a stop was requested, false that the full delay passed.
  return ctxCv_.wait_for(lock, d, [&] { return cancelled_; });
}

void SystemService::run() {
  auto path = getExecutablePath(selfPath_);
  if (!path.ok()) {
    SVC_LOG(Error, "获取主程序路径失败: {}", path.error().message());
    return;
  }
  SVC_LOG(Info, "主程序路径: {}", path.value());
  RestartPolicy policy(timings_);
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    auto [err, stopped] = runChild(path.value());
    // Also set when the child could not be started, which ends the task.
    if (stopped) {
      return;
    }
    auto ranFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A daemon that crashed must not stay down until the next boot; a normal exit (autostart
    // off, a hand-over to a successor) is left alone.
    auto d = policy.OnExit(static_cast<bool>(err), ranFor);
    if (d.action == RestartPolicy::Action::Idle) {
      return;
    }
    SVC_LOG(Info, "{} 主程序将在{}后重新启动", kName, std::chrono::duration<double>(d.delay));
    // The previous daemon may still be shutting down, or one was started by hand: wait it
    // out, looking again on the same schedule, and start ours once the port is free.
    bool reportedOther = false;
    while (d.action == RestartPolicy::Action::Wait) {
      if (waitCancelledFor(d.delay)) {
        return;
      }
      ListenerOwner owner = listener_();
      if (owner == ListenerOwner::Other) {
        SVC_LOG(Warning, "本地接口端口7725被非root程序占用，不视为主程序");
      } else if (owner == ListenerOwner::Root && !reportedOther) {
        SVC_LOG(Info, "{} 本地接口端口7725已有主程序在运行，等待其退出后再启动", kName);
        reportedOther = true;
      }
      d = policy.OnCheck(owner);
    }
  }
}

std::pair<Error, bool> SystemService::runChild(const std::string& path) {
  std::shared_ptr<CmdX> cmd;
  {
    std::unique_lock lock(mu);
    coreAppCmd = std::make_shared<CmdX>(
        path, std::vector<std::string>{"run", "SERVICE"},
        [](const std::string& line) { SVC_LOG(Info, "[主程序输出] {}", line); },
        [](const std::string& line) { SVC_LOG(Error, "[主程序错误] {}", line); });
    coreAppCmd->SetLineLimit(kChildLineLimit);
    cmd = coreAppCmd;
  }
  {
    std::lock_guard lock(ctxMu_);
    // Cleared before the start: a value left from the previous child would end the wait below at
    // once.
    childExited_ = false;
  }
  if (Error err = cmd->Start()) {
    SVC_LOG(Error, "启动主程序失败: {}", err.message());
    std::unique_lock lock(mu);
    coreAppCmd.reset();
    // Not restarted: a program that cannot be started will not start on a retry either.
    return {Error(), true};
  }
  SVC_LOG(Info, "{} 主程序已启动", kName);
  Error exitErr;
  std::thread waiter([&] {
    Error e = cmd->Wait();
    std::lock_guard lock(ctxMu_);
    exitErr = e;
    childExited_ = true;
    ctxCv_.notify_all();
  });
  bool stopRequested = false;
  {
    std::unique_lock lock(ctxMu_);
    ctxCv_.wait(lock, [&] { return cancelled_ || childExited_; });
    // If the child exited as the stop came in, the exit wins and no signal goes to a process that
    // is already gone.
    stopRequested = cancelled_ && !childExited_;
  }
  if (stopRequested) {
    SVC_LOG(Info, "{} 收到停止信号，正在终止主程序", kName);
    if (Error err = terminateProcess()) {
      SVC_LOG(Error, "终止主程序失败: {}", err.message());
    }
  }
  // The waiter writes exitErr and captures locals by reference, so it must finish before exitErr
  // is read here without the lock.
  waiter.join();
  if (exitErr) {
    SVC_LOG(Error, "{} 主程序异常退出: {}", kName, exitErr.message());
  } else {
    SVC_LOG(Info, "{} 主程序正常退出", kName);
  }
  {
    std::unique_lock lock(mu);
    coreAppCmd.reset();
  }
  cmd.reset();  // joins the line readers
  bool cancelled = false;
  {
    std::lock_guard lock(ctxMu_);
    // Read again because a stop may arrive after the wait above ended; run must then return
    // instead of restarting.
    cancelled = cancelled_;
  }
  return {exitErr, cancelled};
}

Error SystemService::terminateProcess() {
  std::shared_ptr<CmdX> cmd;
  {
    std::shared_lock lock(mu);
    cmd = coreAppCmd;
  }
  if (!cmd || cmd->Pid() <= 0) {
    return {};
  }
  // A failed SIGTERM is only logged; the wait and the SIGKILL below still follow.
  if (::kill(cmd->Pid(), SIGTERM) != 0) {
    SVC_LOG(Warning, "发送SIGTERM信号失败: {}", std::strerror(errno));
  }
  bool exited = false;
  {
    std::unique_lock lock(ctxMu_);
    exited = ctxCv_.wait_for(lock, timings_.terminateWait, [&] { return childExited_; });
  }
  if (exited) {
    SVC_LOG(Info, "主程序已优雅退出");
    return {};
  }
  SVC_LOG(Warning, "主程序未在规定时间内退出，强制终止");
  if (::kill(cmd->Pid(), SIGKILL) != 0) {
    return Error(fmt::format("os: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace orvel::supervisor
