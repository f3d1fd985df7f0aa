// Micro-benchmarks of the forwarding hot helpers: buffer pool, log ring buffer, port lists.
#include <benchmark/benchmark.h>

#include "forward/logs_buffer.h"
#include "forward/pool.h"
#include "forward/ports.h"

namespace {

void BM_PoolDatagram(benchmark::State& state) {
  for (auto _ : state) {
    auto b = orvel::forward::GetBuf(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(b.data());
    // Returning the buffer inside the loop makes each iteration a full take and return, so a later
    // GetBuf can meet a buffer that was used before.
    orvel::forward::PutBuf(std::move(b));
  }
}
BENCHMARK(BM_PoolDatagram)->Arg(64)->Arg(1500)->Arg(262144);

void BM_LogsBufferAdd(benchmark::State& state) {
  // Created outside the loop, so entries from earlier iterations are still there and setup is not
  // timed.
  orvel::forward::LogsBuffer buffer;
  buffer.SetBufferSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    buffer.AddLog(std::chrono::system_clock::now(), "[tcp@:8080]新连接[127.0.0.1:50000]安全检查通过", nullptr);
  }
}
// The two sizes show whether the cost of adding grows with the capacity.
BENCHMARK(BM_LogsBufferAdd)->Arg(100)->Arg(10000);

void BM_PortsStrToIList(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvel::forward::PortsStrToIList("80,443,8000-8100,9000"));
  }
}
BENCHMARK(BM_PortsStrToIList);

}  // namespace

BENCHMARK_MAIN();
