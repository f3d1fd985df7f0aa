#pragma once
// Internal: the threads that answer the local API's requests.
#include <chrono>
#include <functional>
#include <memory>

namespace orvel::api {

// Threads for requests, started only when a request waits and no worker is free, up to a
// maximum, and ended after idleExit without work: an idle daemon keeps none. Thread-safe.
class WorkerPool {
 public:
  // Starts body on a new detached thread; throws (std::system_error) when it cannot.
  using StartThread = std::function<void(std::function<void()> body)>;
  static void StartDetached(std::function<void()> body);

  WorkerPool(int max, std::chrono::milliseconds idleExit, StartThread start = StartDetached);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn for a worker. False when no worker exists or can be started for it: fn is then
  // dropped unrun and the caller closes whatever it was to serve.
  bool Enqueue(std::function<void()> fn);
  // Runs what is queued, then waits for every worker to end.
  void Shutdown();

 private:
  struct State;
  static void work(State& s);
  std::shared_ptr<State> s_;
  StartThread start_;
};

}  // namespace orvel::api
