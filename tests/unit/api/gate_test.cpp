// The connection gate's decisions without sockets: where a request header ends, what the
// per-address bound counts by, how the connection bounds admit, and the worker pool when no thread can be started.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "api/connection_counts.h"
#include "api/gate.h"

namespace orvel::api {
namespace {

using namespace std::chrono_literals;

TEST(HeaderEnd, OnlyACrlfLineEndsTheHeader) {
  struct Case {
    std::string name;
    std::string data;
    std::optional<std::size_t> want;
  };
  const std::string plain = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string bare = "GET / HTTP/1.1\r\nX: 1\n\r\n";
  const std::string empty = "GET / HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"an ordinary header", plain, plain.size()},
      {"a body follows", plain + "abc", plain.size()},
      {"no header lines", empty, empty.size()},
      {"still coming", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", std::nullopt},
      // The server library skips lines ending in a bare LF and keeps reading: handing these
      // over would hold a worker until the body deadline.
      {"bare LF lines after the request line", "GET / HTTP/1.1\r\n\n\n", std::nullopt},
      {"bare LF lines only", "GET / HTTP/1.1\n\n", std::nullopt},
      {"a bare LF line, then the blank CRLF line", bare + "body", bare.size()},
      {"CR without LF is no line end", "GET / HTTP/1.1\r\r\r\r", std::nullopt},
      {"nothing yet", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HeaderEnd(c.data);
    EXPECT_EQ(got, c.want) << "got " << (got ? std::to_string(*got) : "none") << ", want "
                           << (c.want ? std::to_string(*c.want) : "none");
  }
}

TEST(AddressKey, CountsIPv6CallersByTheirSlash64) {
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.77", "192.168.1.77"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8:0:1::7", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"2001:db8:0:2::7", "2001:db8:0:2::/64"},
      {"fe80::1234:5678", "fe80::/64"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(AddressKey(c.host), c.want) << "got " << AddressKey(c.host) << ", want " << c.want;
  }
  EXPECT_EQ(AddressKey("2001:db8:0:1::a"), AddressKey("2001:db8:0:1:9:8:7:6")) << "one machine, one count";
}

// A flood from the LAN fills its own share and no more: the slots kept for loopback stay
// free for the CLI, and each release makes room again.
TEST(ConnectionCounts, KeepTheLoopbackReserveAndEachAddressBound) {
  ConnectionCounts counts({/*perAddress=*/2, /*perLoopback=*/3, /*total=*/5, /*loopbackReserve=*/2});
  struct Step {
    const char* take;     // key taken, or null
    bool loopback;
    const char* release;  // key released, or null
    bool want;            // Take's answer
    int wantTotal;
  };
  const Step steps[] = {
      {"10.0.0.1", false, nullptr, true, 1},
      {"10.0.0.1", false, nullptr, true, 2},
      {"10.0.0.1", false, nullptr, false, 2},  // its own bound
      {"10.0.0.2", false, nullptr, true, 3},
      {"10.0.0.3", false, nullptr, false, 3},  // the rest is loopback's
      {"127.0.0.1", true, nullptr, true, 4},
      {"127.0.0.1", true, nullptr, true, 5},
      {"127.0.0.2", true, nullptr, false, 5},  // all taken
      {nullptr, false, "10.0.0.1", false, 4},
      {"127.0.0.2", true, nullptr, true, 5},
      {nullptr, false, "127.0.0.1", false, 4},
      {nullptr, false, "127.0.0.1", false, 3},
      {nullptr, false, "10.0.0.1", false, 2},
      {"10.0.0.1", false, nullptr, true, 3},  // its count started again from nothing
      {"10.0.0.1", false, nullptr, false, 3},  // the LAN share is full again
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    if (s.release != nullptr) {
      counts.Release(s.release);
    } else {
      EXPECT_EQ(counts.Take(s.take, s.loopback), s.want);
    }
    EXPECT_EQ(counts.Total(), s.wantTotal);
  }
}

// Runs fn on a thread of its own; false when it has not returned within limit (the thread is
// then left behind, so a hang fails the test instead of stalling it).
bool returnsWithin(std::function<void()> fn, std::chrono::seconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  std::thread([d, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(d->mu);
    d->done = true;
    d->cv.notify_all();
  }).detach();
  std::unique_lock lock(d->mu);
  return d->cv.wait_for(lock, limit, [&] { return d->done; });
}

// A thread starter that fails with EAGAIN for the calls marked in failing (by call number).
WorkerPool::StartThread failingOn(std::function<bool(int)> failing) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, failing = std::move(failing)](std::function<void()> body) {
    if (failing((*calls)++)) {
      throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    }
    WorkerPool::StartDetached(std::move(body));
  };
}

// Keeps the pool of a failed test alive for good: its destructor would wait for a worker that
// may not exist, and a hang must fail the test, not stall the run.
struct KeepIfFailed {
  std::shared_ptr<WorkerPool> pool;
  ~KeepIfFailed() {
    if (::testing::Test::HasFailure()) {
      new std::shared_ptr<WorkerPool>(std::move(pool));
    }
  }
};

// Enqueue that reports an escaping exception as a failure.
bool enqueue(WorkerPool& pool, std::function<void()> fn) {
  try {
    return pool.Enqueue(std::move(fn));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "Enqueue threw: " << e.what();
    return false;
  }
}

TEST(WorkerPool, AThreadThatCannotStartLeavesNoWorkerBehind) {
  auto pool = std::make_shared<WorkerPool>(1, 10s, failingOn([](int call) { return call == 0; }));
  KeepIfFailed keep{pool};
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ranFirst{false};
  EXPECT_FALSE(enqueue(*pool, [&ranFirst, token] { ranFirst = true; })) << "no worker exists to take it";
  EXPECT_EQ(token.use_count(), 1) << "the pool kept a task no worker will run";

  // With a max of one worker, a count left behind would keep every later task waiting.
  std::mutex mu;
  std::condition_variable cv;
  bool ranSecond = false;
  EXPECT_TRUE(enqueue(*pool, [&] {
    std::lock_guard lock(mu);
    ranSecond = true;
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ranSecond; })) << "the next task never ran";
  }
  EXPECT_TRUE(returnsWithin([pool] { pool->Shutdown(); }, 10s)) << "Shutdown waits for a worker that never started";
  EXPECT_FALSE(ranFirst);
}

TEST(WorkerPool, ShutdownReturnsWhenNoThreadEverStarts) {
  auto pool = std::make_shared<WorkerPool>(4, 10s, failingOn([](int) { return true; }));
  KeepIfFailed keep{pool};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(enqueue(*pool, [] {}));
  }
  EXPECT_TRUE(returnsWithin([pool] { pool->Shutdown(); }, 10s)) << "a stop (SIGTERM) would hang here";
}

TEST(WorkerPool, ARunningWorkerTakesTheTaskWhenAnotherCannotStart) {
  auto pool = std::make_shared<WorkerPool>(2, 10s, failingOn([](int call) { return call == 1; }));
  KeepIfFailed keep{pool};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool secondRan = false;
  ASSERT_TRUE(enqueue(*pool, [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  EXPECT_TRUE(enqueue(*pool, [&] {
    std::lock_guard lock(mu);
    secondRan = true;
    cv.notify_all();
  })) << "the busy worker comes to it when it is done";
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return secondRan; })) << "the queued task never ran";
  }
  EXPECT_TRUE(returnsWithin([pool] { pool->Shutdown(); }, 10s));
}

}  // namespace
}  // namespace orvel::api
