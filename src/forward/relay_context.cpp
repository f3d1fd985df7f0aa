#include "forward/relay_context.h"

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "log/log.h"

namespace orvel::forward {
namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Pool {
  std::vector<asio::io_context*> contexts;
  std::vector<WorkGuard> guards;  // keep every context running while idle
  std::atomic<std::size_t> next{0};
};

Pool& pool() {
  // Never destroyed: relays may still finish connections while the process exits.
  static Pool* p = [] {
    auto* pool = new Pool();
    unsigned n = std::thread::hardware_concurrency();
    if (n < 2) {
      n = 2;
    }
    for (unsigned i = 0; i < n; ++i) {
      auto* c = new asio::io_context(1);  // one thread each: no locking inside
      pool->guards.emplace_back(c->get_executor());
      pool->contexts.push_back(c);
      std::thread([c] {
        for (;;) {
          try {
            c->run();
            return;
          } catch (const std::exception& e) {
            // A failing handler ends only its own connection; the thread serves on.
            LOG_ERROR("端口转发 | relay task failed: {}\n{}", e.what(), log::Verbatim{log::StackTrace()});
          }
        }
      }).detach();
    }
    return pool;
  }();
  return *p;
}

}  // namespace

asio::io_context& RelayIoContext() {
  auto& p = pool();
  return *p.contexts[p.next.fetch_add(1) % p.contexts.size()];
}

}  // namespace orvel::forward
