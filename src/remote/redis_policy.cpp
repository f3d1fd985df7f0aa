// The subscription's decisions, free of I/O: what a reply in subscribed mode asks for, and
// when a quiet connection is pinged or given up.
#include <algorithm>
#include <cctype>

#include "remote/redis_internal.h"

namespace orvel::remote {
namespace {

bool isString(const redisReply* r, std::string_view text) {
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
    return false;
  }
  std::string_view s(r->str, r->len);
  return std::equal(s.begin(), s.end(), text.begin(), text.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The answer to PING: ["pong", ""] while subscribed, +PONG otherwise.
bool isPong(const redisReply* r) {
  if (r->type == REDIS_REPLY_ARRAY) {
    return r->elements >= 1 && isString(r->element[0], "pong");
  }
  return r->type == REDIS_REPLY_STATUS && isString(r, "pong");
}

}  // namespace

SubscribedReply ClassifyReply(const redisReply* r) {
  using Kind = SubscribedReply::Kind;
  if (isPong(r)) {
    return {Kind::kPong, {}, {}};
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) {
    return {};
  }
  redisReply** e = r->element;
  if (!isString(e[0], "message") || e[0]->type != REDIS_REPLY_STRING || e[1]->type != REDIS_REPLY_STRING) {
    return {};  // subscribe confirmations and the like
  }
  if (e[2]->type == REDIS_REPLY_NIL) {
    return {Kind::kNil, {}, {}};
  }
  if (e[2]->type != REDIS_REPLY_STRING) {
    return {};
  }
  return {Kind::kMessage, std::string_view(e[1]->str, e[1]->len), std::string_view(e[2]->str, e[2]->len)};
}

PingWatch::PingWatch(const Timings& timings, Clock::time_point now)
    : interval_(timings.pingInterval), timeout_(timings.pingTimeout), nextPing_(now + interval_) {}

bool PingWatch::Silence(Clock::time_point now) {
  if (pongDue_) {
    return false;
  }
  pongDue_ = now + timeout_;
  return true;
}

void PingWatch::Pong(Clock::time_point now) {
  pongDue_.reset();
  nextPing_ = now + interval_;
}

}  // namespace orvel::remote
