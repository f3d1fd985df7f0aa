#pragma once
// Who holds a local TCP port: read from the kernel's socket tables (/proc/net/tcp and tcp6),
// so a program of another user sitting on the daemon's port is not taken for the daemon.
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/host_paths.h"
#include "util/result.h"

namespace orvel {

enum class ListenerOwner {
  None,   // nothing listens where a loopback client would connect
  Root,   // every such listener belongs to root
  Other,  // at least one belongs to another user
};

// The owners (uids) of the sockets in one socket table (text of /proc/net/tcp or tcp6) that
// listen on port at an address a connection to 127.0.0.1 or ::1 can reach: the wildcard
// addresses, 127.0.0.0/8 and ::1 (also as IPv4-mapped addresses). Malformed rows are skipped.
std::vector<uid_t> LoopbackListenerUids(std::string_view table, std::uint16_t port);

// Root when there are uids and all are 0, Other when one is not, None without any.
ListenerOwner OwnerOf(const std::vector<uid_t>& uids);

// The same for this host's tables under paths.proc (net/tcp and net/tcp6, the network
// namespace of the calling process); an error when neither table can be read.
Result<ListenerOwner> LocalListenerOwner(const HostPaths& paths, std::uint16_t port);

}  // namespace orvel
