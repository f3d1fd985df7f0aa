/*
 * Turns the core's cumulative packet counters into display texts by weighting packets with assumed
 * sizes and subtracting the previous sample's estimate. ComputeNetSpeed feeds one shared meter, so
 * each of its callers moves the baseline for the others.
 */
#include "core/net_speed.h"

#include "host/os_type.h"

#include <fmt/format.h>

#include "log/log.h"

namespace orvel::core {
namespace {

// The busier direction of a peer counts as full packets, the other as bare acknowledgements.
constexpr std::int64_t kFullPacket = 1290;
constexpr std::int64_t kAckPacket = 8;

NetSpeedTexts zeroTexts() { return {"0.00 B/s", "0.00 B/s", "0.00 B", "0.00 B"}; }

}  // namespace

NetSpeedTexts NetSpeedMeter::Sample(const Result<std::vector<PacketStats>>& stats) {
  if (!stats) {
    LOG_ERROR("获取网卡流量失败:{}", stats.error().message());
    return zeroTexts();
  }
  std::int64_t upload = 0;
  std::int64_t download = 0;
  for (const auto& s : *stats) {
    if (s.Type != "p2p") {
      continue;
    }
    // With TxPkt 100 and RxPkt 60, upload grows by 129000 bytes and download by 480. Equal counts
    // take the other branch.
    if (s.RxPkt < s.TxPkt) {
      upload += s.TxPkt * kFullPacket;
      download += s.RxPkt * kAckPacket;
    } else {
      upload += s.TxPkt * kAckPacket;
      download += s.RxPkt * kFullPacket;
    }
  }
  std::lock_guard lock(mu_);
  // Without a baseline, the whole total would show up as speed, so this sample is only stored.
  if (prevUpload_ == 0 && prevDownload_ == 0) {
    prevUpload_ = upload;
    prevDownload_ = download;
    return zeroTexts();
  }
  NetSpeedTexts out{host::formatBytes(upload - prevUpload_) + "/s", host::formatBytes(download - prevDownload_) + "/s",
                    host::formatBytes(upload), host::formatBytes(download)};
  prevUpload_ = upload;
  prevDownload_ = download;
  totalUpload_ = upload;
  totalDownload_ = download;
  return out;
}

NetSpeedTexts ComputeNetSpeed(int port) {
  static NetSpeedMeter meter;
  return meter.Sample(GetPacketStats(port));
}

}  // namespace orvel::core
