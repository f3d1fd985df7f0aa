#pragma once
// The core program's file name and its command line built from the network configuration.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/client_message.h"

namespace orvel::core {

// "linux_amd64_orvel": the core file in lib/ and the name process discovery looks for.
std::string GetOrvelFileName();

// Everything ToCmdArgs needs besides the configuration, gathered by the caller so the
// command line is a pure function of its inputs.
struct CmdArgsInput {
  std::string localUDPPort;         // "", a port, or a full "addr:port"
  std::string localIP;              // the host's outbound address; "" when unknown
  std::int64_t forcedTransfer = 0;  // 1: relay over UDP (-S1), 2: over TCP (-S2)
  bool dev = false;                 // ORVEL_DEV == "true": verbose core (-vvv)
  // Supernode "host:port" to the text passed with -l; identity when empty.
  std::function<std::string(const std::string&)> resolveSupernode;
};

// The core's argument list without the program path. Logs the steps; the network key is
// masked in every line it writes.
std::vector<std::string> ToCmdArgs(const cloud::ClientMessage& msg, const CmdArgsInput& in);

// "[a b -k ****** c]": the list as the logs show it, the value after "-k" masked.
std::string FormatArgsMasked(const std::vector<std::string>& args);

}  // namespace orvel::core
