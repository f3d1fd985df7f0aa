// Cost of one management exchange (request datagram out, rows and "end" back) with fakecore.
// Run: bench_core_mgmt --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/cmd_args.h"
#include "core/cmdx.h"
#include "core/mgmt.h"
#include "support/net.h"

namespace {

using namespace orvel::core;
using namespace std::chrono_literals;

// One fakecore for the whole run, stopped through the management port at the end.
struct Core {
  // Taken before the process starts, because Start hands the same number to both sides: the
  // fakecore through its environment and CmdX through its options.
  int port = ::orvel::testing::FreeUdpPort();
  // The process id in the name keeps two benchmark runs on one machine from seeing each other's
  // file.
  std::string record = std::filesystem::temp_directory_path() / ("bench-core-" + std::to_string(::getpid()) + ".json");
  MgmtClient mgmt;
  // Start passes CmdX a pointer to mgmt, so cmd is declared after it: members are destroyed in
  // reverse order and mgmt outlives its user.
  std::unique_ptr<CmdX> cmd;
  std::future<orvel::Error> waited;

  // Returns true only once the record file exists, which is taken as the sign that the fakecore is
  // up. The benchmarks need that, since they send requests without a retry.
  bool Start() {
    orvel::cloud::ClientMessage msg;
    msg.NetworkingIp = "10.26.0.7";
    msg.NetworkName = "bench";
    msg.SupernodeAddress = "127.0.0.1:7654";
    msg.MacAddress = "02:1a:2b:3c:4d:5e";
    CmdXOptions opts;
    opts.mgmtPort = port;
    opts.mgmt = &mgmt;
    cmd = std::make_unique<CmdX>(ORVEL_BUILD_DIR "/linux_amd64_orvel", ToCmdArgs(msg, CmdArgsInput{}),
                                 EnvironWith({{"FAKECORE_MGMT_PORT", std::to_string(port)},
                                              {"FAKECORE_RECORD", record},
                                              {"FAKECORE_NO_TAP", "1"},
                                              {"FAKECORE_SCRIPT_TEXT", "pkt p2p 100 10"}}),
                                 opts);
    cmd->StdoutRead = [](const std::string&) {};
    // Start yields an error object that tests true on failure, so this branch is the failed
    // launch.
    if (cmd->Start()) {
      return false;
    }
    // Wait blocks, so it runs on a thread of its own. The lambda keeps this, so a started Core
    // must stay at its address.
    waited = std::async(std::launch::async, [this] { return cmd->Wait(); });
    // Polls at most 500 times with 10 ms between, about 5 s, and ends early when the file appears.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(record);
  }

  ~Core() {
    if (cmd) {
      // An error from Stop falls back to Kill, because the get below blocks until Wait returns.
      if (cmd->Stop()) {
        cmd->Kill();
      }
      waited.get();
    }
    std::filesystem::remove(record);
  }
};

// Built on the first call and destroyed after main returns, which is when the fakecore is stopped.
Core& core() {
  static Core c;
  return c;
}

void BM_GetInfo(benchmark::State& state) {
  for (auto _ : state) {
    auto info = core().mgmt.GetInfo(core().port);
    if (!info.ok()) {
      state.SkipWithError(info.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}
// The thread spends much of an exchange waiting for the reply, which CPU time would leave out, so
// wall time is reported.
BENCHMARK(BM_GetInfo)->UseRealTime();

void BM_GetPacketStats(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = core().mgmt.GetPacketStats(core().port);
    if (!stats.ok()) {
      state.SkipWithError(stats.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_GetPacketStats)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!core().Start()) {
    std::fprintf(stderr, "fakecore did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
