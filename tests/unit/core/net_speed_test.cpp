#include "core/net_speed.h"

#include <gtest/gtest.h>

namespace orvel::core {
namespace {

std::vector<PacketStats> stats(std::int64_t tx, std::int64_t rx) {
  return {{"transop", 999, 999}, {"p2p", tx, rx}, {"super", 5000, 1}};
}

void expectTexts(const NetSpeedTexts& got, const NetSpeedTexts& want) {
  EXPECT_EQ(got.Upload, want.Upload);
  EXPECT_EQ(got.Download, want.Download);
  EXPECT_EQ(got.TotalUpload, want.TotalUpload);
  EXPECT_EQ(got.TotalDownload, want.TotalDownload);
}

TEST(NetSpeedMeter, TwoSamplesGiveTheDifference) {
  NetSpeedMeter meter;
  expectTexts(meter.Sample(stats(100, 10)), {"0.00 B/s", "0.00 B/s", "0.00 B", "0.00 B"});
  expectTexts(meter.Sample(stats(200, 20)), {"125.98 KB/s", "80.00 B/s", "251.95 KB", "160.00 B"});
}

TEST(NetSpeedMeter, ErrorLeavesTheStateAlone) {
  NetSpeedMeter meter;
  meter.Sample(stats(100, 10));
  expectTexts(meter.Sample(Error("readAllNew error: boom")), {"0.00 B/s", "0.00 B/s", "0.00 B", "0.00 B"});
  // Still measured against the first sample.
  expectTexts(meter.Sample(stats(200, 20)), {"125.98 KB/s", "80.00 B/s", "251.95 KB", "160.00 B"});
}

TEST(NetSpeedMeter, BusierDirectionCountsFullPackets) {
  NetSpeedMeter meter;
  meter.Sample(stats(10, 10));  // equal: download is the full-size direction (80 up, 12900 down)
  // rx > tx: upload 8 B a packet, download 1290.
  expectTexts(meter.Sample(stats(10, 20)), {"0.00 B/s", "12.60 KB/s", "80.00 B", "25.20 KB"});
  // A counter going backwards (core restart) shows zero rates.
  expectTexts(meter.Sample(stats(1, 1)), {"0.00 B/s", "0.00 B/s", "8.00 B", "1.26 KB"});
}

TEST(NetSpeedMeter, NoP2pTrafficStaysAtZero) {
  NetSpeedMeter meter;
  std::vector<PacketStats> none = {{"super", 100, 100}};
  meter.Sample(none);
  expectTexts(meter.Sample(none), {"0.00 B/s", "0.00 B/s", "0.00 B", "0.00 B"});
}

}  // namespace
}  // namespace orvel::core
