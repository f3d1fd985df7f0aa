#pragma once
// Traffic speed of the core estimated from its packet counters.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/mgmt.h"
#include "util/result.h"

namespace orvel::core {

// Rates are the change since the previous sample (not divided by time); totals the latest.
struct NetSpeedTexts {
  std::string Upload;         // "12.34 KB/s"
  std::string Download;
  std::string TotalUpload;    // "1.50 MB"
  std::string TotalDownload;
};


// The estimator's state: previous estimates and latest totals. Thread-safe.
class NetSpeedMeter {
 public:
  // One sample. An error leaves the state untouched and gives the zero texts.
  NetSpeedTexts Sample(const Result<std::vector<PacketStats>>& stats);

 private:
  std::mutex mu_;  // guards below
  std::int64_t prevUpload_ = 0;
  std::int64_t prevDownload_ = 0;
  std::int64_t totalUpload_ = 0;
  std::int64_t totalDownload_ = 0;
};

// Samples the core on the management port with the process-wide meter.
NetSpeedTexts ComputeNetSpeed(int port = kMgmtPort);

}  // namespace orvel::core
