/*
 * Asks the cloud for the device list and for this device's online status, and keeps the answers
 * that can be reused. The list reply is decoded into an envelope and kept as a shared snapshot,
 * which is swapped under a mutex. The status query looks in a small expiring cache before it sends
 * a request, and stores only the answer 2 there. The free functions at the end forward to one
 * process-wide instance, so their callers share both caches.
 */
#include "cloud/queries.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloud/endpoint.h"
#include "cloud/json_fields.h"
#include "config/config.h"
#include "json/json.h"
#include "log/log.h"

namespace orvel::cloud {

TTLCache::TTLCache(std::size_t capacityBytes, SteadyClock clock)
    : capacity_(capacityBytes), clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

// An entry is valid up to, but not including, its expiry: set at time t for 60000 ms, it is found
// at t+59999 and missed at t+60000. An expired entry stays in the map and counts in used_ until
// Set sweeps it or Delete removes it.
std::optional<std::string> TTLCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || clock_() >= it->second.expires) {
    return std::nullopt;
  }
  return it->second.value;
}

Error TTLCache::Set(const std::string& key, std::string value, std::chrono::milliseconds ttl) {
  std::size_t size = key.size() + value.size();
  std::lock_guard lock(mu_);
  auto now = clock_();
  // Expired entries give their room back first.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The key's own old entry goes as well, so a replacement is measured without it. With capacity
    // 10 and "ab" holding 3 bytes as the only entry, a new 8-byte value fits: the 5 used bytes are
    // freed first and exactly 10 are needed.
    if (now >= it->second.expires || it->first == key) {
      used_ -= it->first.size() + it->second.value.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // used_ never exceeds capacity_, so the subtraction cannot wrap around. On refusal the key's old
  // value is already gone, and a later Get finds nothing instead of an outdated value.
  if (size > capacity_ - used_) {
    return Error("entry is bigger than the cache's free space");
  }
  used_ += size;
  entries_[key] = Entry{std::move(value), now + ttl};
  return {};
}

void TTLCache::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // The sizes are read before the erase, which destroys both strings.
    used_ -= it->first.size() + it->second.value.size();
    entries_.erase(it);
  }
}

// Members are built in the order of their declaration, and env_ comes before statusCache_, so
// env_.clock is already in place when the cache takes it.
CloudQueries::CloudQueries(QueryEnv env, QueryTimings timings)
    : env_(std::move(env)), timings_(timings), statusCache_(104857600, env_.clock) {
  // The fallbacks run at each status request, so a changed account or password takes effect
  // without a new object.
  if (!env_.account) {
    env_.account = [] { return config::GetString("account_number"); };
  }
  if (!env_.password) {
    env_.password = [] { return config::GetPassword(); };
  }
}

std::shared_ptr<const R> CloudQueries::CachedClientList() const {
  std::lock_guard lock(clientListMu_);
  return clientList_;
}

Result<R> CloudQueries::GetResult(const httpx::Form& params, std::string_view cache) {
  if (cache == "true") {
    if (auto cached = CachedClientList()) {
      R r;
      r.Code = kCodeSuccess;
      r.Data = cached->Data;
      return r;
    }
  }
  auto body = httpx::GetWithTimeout(getFullAPIUrl(kPathClientListMap) + "?" + httpx::EncodeForm(params),
                                    timings_.requestTimeout);
  // A failed request or parse returns before the swap, so the previous snapshot stays available.
  // The caller gets a fixed message and the details go to the log.
  if (!body.ok()) {
    LOG_ERROR("获取客户端列表失败:{}", body.error().message());
    return Error(std::string(kErrClientList));
  }
  R r;
  auto err = r.ParseBytes(body.value());
  body = Result<std::string>(std::string());  // the text is not needed past this point
  if (err) {
    LOG_ERROR("解析客户端列表失败:{}", err.message());
    return Error(std::string(kErrParseClientList));
  }
  // The new reply replaces the cached one; the old one is freed once no reader holds it.
  auto snapshot = std::make_shared<const R>(std::move(r));
  std::shared_ptr<const R> previous;
  {
    std::lock_guard lock(clientListMu_);
    previous = std::exchange(clientList_, snapshot);
  }
  previous.reset();  // outside the lock: freeing a large tree takes a while
  // The local pointer keeps this reply alive even if another thread has replaced clientList_ by
  // now.
  return *snapshot;
}

StatusAnswer CloudQueries::GetStatusNew2(const std::string& community, const std::string& macaddr,
                                         const std::string& ip4addr, const std::string& nodeaddr) {
  // Nothing but "2" is stored under this key, so a hit means online, and every other state is
  // asked for again on the next call.
  if (auto cached = statusCache_.Get(std::string(kStatusCacheKey))) {
    try {
      size_t used = 0;
      long long v = std::stoll(*cached, &used);
      if (used == cached->size()) {
        return {v, Error()};
      }
    } catch (const std::exception&) {
      // not an integer: ask the cloud
    }
  }
  httpx::Form query;
  query["uuid"] = {env_.account()};
  query["password"] = {env_.password()};
  query["community"] = {community};
  query["ip4addr"] = {ip4addr};
  query["macaddr"] = {macaddr};
  query["nodeaddr"] = {nodeaddr};
  auto body = httpx::GetWithTimeout(getFullAPIUrl(kPathClientStatus) + httpx::EncodeForm(query),
                                    timings_.requestTimeout);
  if (!body.ok()) {
    // Only a failed request carries an error. A reply that is no JSON object, or whose code is not
    // the number 0, gives status 1 without one.
    return {1, body.error()};
  }
  auto parsed = json::ParseJson(body.value());
  if (!parsed.ok() || !parsed->is_object()) {
    return {1, Error()};
  }
  const nlohmann::json& j = parsed.value();
  auto code = j.find("code");
  if (code == j.end() || !code->is_number() || code->get<double>() != 0) {
    return {1, Error()};
  }
  // Once the code is 0, missing or unusable data gives status 0, not 1.
  std::int64_t data = 0;
  if (auto d = j.find("data"); d != j.end()) {
    if (d->is_number()) {
      // The fraction is dropped; a number beyond 64 bits is no status at all.
      data = detail::IntegerOf(d->is_number_float() ? nlohmann::json(std::trunc(d->get<double>())) : *d).value_or(0);
    } else if (d->is_string()) {
      try {
        size_t used = 0;
        auto text = d->get<std::string>();
        long long v = std::stoll(text, &used);
        // The number must reach the end of the text: "2" gives 2, while "2.0" stops after one of
        // three characters and gives 0.
        data = used == text.size() ? v : 0;
      } catch (const std::exception&) {
        data = 0;
      }
    }
  }
  if (data == 2) {
    // A failure to store only costs another request next time, so the answer is still returned.
    if (auto err = statusCache_.Set(std::string(kStatusCacheKey), "2", timings_.onlineStatusLifetime)) {
      LOG_ERROR("设置缓存失败:{}", err.message());
    }
  }
  return {data, Error()};
}

void CloudQueries::ForgetOnlineStatus() { statusCache_.Delete(std::string(kStatusCacheKey)); }

CloudQueries& DefaultCloudQueries() {
  static CloudQueries* queries = new CloudQueries();  // lives for the process
  return *queries;
}

Result<R> GetResult(const httpx::Form& params, std::string_view cache) {
  return DefaultCloudQueries().GetResult(params, cache);
}

StatusAnswer GetStatusNew2(const std::string& community, const std::string& macaddr, const std::string& ip4addr,
                           const std::string& nodeaddr) {
  return DefaultCloudQueries().GetStatusNew2(community, macaddr, ip4addr, nodeaddr);
}

}  // namespace orvel::cloud
