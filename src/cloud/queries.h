#pragma once
// Cloud queries shared by the local API and background tasks: the device list (with the
// client-list cache) and the online status (with its 60-second cache).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/httpx.h"
#include "cloud/r.h"
#include "util/result.h"

namespace orvel::cloud {

inline constexpr std::string_view kErrClientList = "获取客户端列表失败";
inline constexpr std::string_view kErrParseClientList = "解析客户端列表失败";
inline constexpr std::string_view kStatusCacheKey = "GetStatusKEY";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A small in-memory cache with per-entry expiry and a byte capacity (keys plus values).
// Safe for concurrent use.
class TTLCache {
 public:
  explicit TTLCache(std::size_t capacityBytes, SteadyClock clock = nullptr);
  std::optional<std::string> Get(const std::string& key) const;
  Error Set(const std::string& key, std::string value, std::chrono::milliseconds ttl);
  void Delete(const std::string& key);

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  std::size_t capacity_;
  SteadyClock clock_;
  mutable std::mutex mu_;  // guards below
  std::map<std::string, Entry> entries_;
  std::size_t used_ = 0;
};

struct QueryTimings {
  std::chrono::milliseconds requestTimeout = httpx::kDefaultTimeout;
  std::chrono::milliseconds onlineStatusLifetime{60000};
};

// The stored account the queries send; empty members read the configuration store.
struct QueryEnv {
  std::function<std::string()> account;
  std::function<std::string()> password;
  SteadyClock clock;  // for the status cache; null: steady_clock::now
};

struct StatusAnswer {
  std::int64_t status = 1;  // 2 = online
  Error error;
};

// The two cached queries. One process-wide instance serves the daemon (DefaultCloudQueries);
// tests make their own. Every member is safe for concurrent use.
class CloudQueries {
 public:
  explicit CloudQueries(QueryEnv env = {}, QueryTimings timings = {});

  // The device list; with cache == "true" and a cached reply, that reply's data under code 0
  // and an empty message, without a request. params is the URL query (uuid = account).
  Result<R> GetResult(const httpx::Form& params, std::string_view cache);
  // The last device-list reply exactly as the cloud sent it (null before the first fetch).
  std::shared_ptr<const R> CachedClientList() const;

  // The cloud's view of this device: 2 = online; 1 with or without an error otherwise.
  StatusAnswer GetStatusNew2(const std::string& community, const std::string& macaddr, const std::string& ip4addr,
                             const std::string& nodeaddr);
  // Drops the cached online answer (when the connection closes).
  void ForgetOnlineStatus();

 private:
  QueryEnv env_;
  QueryTimings timings_;
  // The cached reply is replaced whole and never changed in place; readers keep their snapshot.
  // (A mutex around the pointer rather than std::atomic<std::shared_ptr>: libstdc++ 12's
  // lock-bit implementation of the latter shows up as a data race under ThreadSanitizer.)
  mutable std::mutex clientListMu_;  // guards below
  std::shared_ptr<const R> clientList_;
  TTLCache statusCache_;
};

CloudQueries& DefaultCloudQueries();
Result<R> GetResult(const httpx::Form& params, std::string_view cache);
StatusAnswer GetStatusNew2(const std::string& community, const std::string& macaddr, const std::string& ip4addr,
                           const std::string& nodeaddr);

}  // namespace orvel::cloud
