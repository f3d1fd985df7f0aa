/*
 * Turns the kernel's socket tables into a verdict on who listens on a port. LocalListenerOwner
 * reads both tables and pools the uids that LoopbackListenerUids extracts from each, then OwnerOf
 * reduces the pool to one answer. A row that cannot be parsed is dropped, while failing to open
 * both tables is an error.
 */
#include "util/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace orvel {
namespace {

// Hex digits to a number; false on anything else or on overflow of 32 bits.
bool parseHex32(std::string_view s, std::uint32_t& out) {
  // Eight hex digits fill exactly 32 bits, so this length check alone rules out overflow in the
  // shift below.
  if (s.empty() || s.size() > 8) {
    return false;
  }
  std::uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) {
      return false;
    }
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

bool loopbackOrAny4(const unsigned char* b) {
  bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  return any || b[0] == 127;
}

// The kernel prints each 32-bit word of the address as the number it reads in host order, so
// copying the parsed words back into memory restores the address bytes.
bool reachableFromLoopback(std::string_view hex) {
  unsigned char bytes[16];
  std::size_t words = hex.size() / 8;
  // 8 digits are an IPv4 address and 32 an IPv6 one; refusing other lengths keeps the copies below
  // inside the 16 bytes.
  if ((words != 1 && words != 4) || hex.size() % 8 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    if (!parseHex32(hex.substr(i * 8, 8), w)) {
      return false;
    }
    std::memcpy(bytes + i * 4, &w, 4);
  }
  if (words == 1) {
    return loopbackOrAny4(bytes);
  }
  static const unsigned char kAny[16] = {};
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kAny, 16) == 0 || std::memcmp(bytes, kLoop, 16) == 0) {
    return true;
  }
  return std::memcmp(bytes, kMapped, 12) == 0 && loopbackOrAny4(bytes + 12);
}

// Compared as text, so it relies on the kernel's two-digit upper-case form.
constexpr std::string_view kListen = "0A";

}  // namespace

std::vector<uid_t> LoopbackListenerUids(std::string_view table, std::uint16_t port) {
  std::vector<uid_t> uids;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream row(line);
    std::string sl, local, remote, st, queues, timer, retransmits, uid;
    if (!(row >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    // The header row has enough words to get this far, but its first lacks the colon that ends a
    // row number such as "0:".
    if (sl.empty() || sl.back() != ':' || st != kListen) {
      continue;
    }
    auto colon = local.find(':');
    std::uint32_t p = 0;
    // The port is hex too: 1F90 matches port 8080.
    if (colon == std::string::npos || !parseHex32(std::string_view(local).substr(colon + 1), p) || p != port) {
      continue;
    }
    if (!reachableFromLoopback(std::string_view(local).substr(0, colon))) {
      continue;
    }
    // Ten digits at most, so stoull cannot throw; 9999999999 still passes here and is stopped by
    // the 32-bit check below.
    if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) {
      continue;
    }
    unsigned long long u = std::stoull(uid);
    if (u > 0xffffffffULL) {
      continue;
    }
    uids.push_back(static_cast<uid_t>(u));
  }
  return uids;
}

ListenerOwner OwnerOf(const std::vector<uid_t>& uids) {
  if (uids.empty()) {
    return ListenerOwner::None;
  }
  for (uid_t u : uids) {
    // One other uid outweighs root: {0, 1000} gives Other.
    if (u != 0) {
      return ListenerOwner::Other;
    }
  }
  return ListenerOwner::Root;
}

Result<ListenerOwner> LocalListenerOwner(const HostPaths& paths, std::uint16_t port) {
  std::vector<uid_t> uids;
  bool readAny = false;
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    // Without IPv6 the second table is missing; the tables are small text files.
    std::ifstream f(paths.At(paths.proc + name));
    if (!f) {
      continue;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    // Set even when no row matches, so a readable table without listeners gives None rather than
    // an error.
    readAny = true;
    auto found = LoopbackListenerUids(ss.str(), port);
    uids.insert(uids.end(), found.begin(), found.end());
  }
  if (!readAny) {
    return Error("read " + paths.At(paths.proc + "/net/tcp") + ": cannot open the socket table");
  }
  return OwnerOf(uids);
}

}  // namespace orvel
