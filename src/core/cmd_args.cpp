/*
 * Turns a network configuration and values gathered from the host into the core's argument list,
 * and renders such a list for the log. A flag and its separate value are neighbouring entries,
 * which the masking relies on to find the key. The finished list is logged only through that
 * masking.
 */
#include "core/cmd_args.h"

#include "log/log.h"

namespace orvel::core {

std::string GetOrvelFileName() { return std::string("linux") + "_" + "amd64" + "_" + "orvel"; }

std::vector<std::string> ToCmdArgs(const cloud::ClientMessage& msg, const CmdArgsInput& in) {
  auto resolve = [&](const std::string& address) {
    return in.resolveSupernode ? in.resolveSupernode(address) : address;
  };
  LOG_INFO("开始构建VPN命令行参数");
  std::vector<std::string> args = {"-a", msg.NetworkingIp, "-c", msg.NetworkName, "-k", msg.Password};
  // Alliance nodes replace the single supernode address entirely. Each adds its own "-l" pair, in
  // the order received.
  if (!msg.Alliance.empty()) {
    LOG_INFO("基础参数设置: IP={}, 网络={}", msg.NetworkingIp, msg.NetworkName);
    for (const auto& node : msg.Alliance) {
      LOG_INFO("添加联盟节点: {}", node.Address);
      args.push_back("-l");
      args.push_back(resolve(node.Address));
    }
  } else {
    LOG_INFO("基础参数设置: IP={}, 网络={}, 超级节点={}", msg.NetworkingIp, msg.NetworkName, msg.SupernodeAddress);
    args.push_back("-l");
    args.push_back(resolve(msg.SupernodeAddress));
  }
  args.insert(args.end(), {"-m", msg.MacAddress});
  // Linux is neither Windows (no -f) nor macOS (no -d).
  args.push_back("-f");
  args.push_back("-E");
  LOG_INFO("非MacOS系统，设置设备名称为OrvelNet");
  args.insert(args.end(), {"-d", "OrvelNet", "-r", "-L", "5"});
  if (in.forcedTransfer == 1) {
    LOG_INFO("启用UDP模式强制中转");
    args.push_back("-S1");
  } else if (in.forcedTransfer == 2) {
    LOG_INFO("启用TCP模式强制中转");
    args.push_back("-S2");
  }
  std::string local;
  // With no port the entry is localIP plus ":0"; "7000" gives localIP plus ":7000". A value
  // containing a colon is taken whole, and localIP then affects only "-e".
  if (in.localUDPPort.empty()) {
    local = in.localIP + ":0";
  } else if (in.localUDPPort.find(':') == std::string::npos) {
    local = in.localIP + ":" + in.localUDPPort;
  } else {
    local = in.localUDPPort;
  }
  LOG_INFO("设置本地UDP端口: {}", local);
  args.insert(args.end(), {"-p", local, "-e", in.localIP.empty() ? std::string("auto") : in.localIP});
  if (in.dev) {
    args.push_back("-vvv");
  }
  LOG_DEBUG("构建的VPN命令行参数: {}", FormatArgsMasked(args));
  return args;
}

std::string FormatArgsMasked(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    // The entry before decides, so the first one is never masked. The six stars are fixed and do
    // not reveal the key's length.
    out += (i > 0 && args[i - 1] == "-k") ? "******" : args[i];
  }
  out += ']';
  return out;
}

}  // namespace orvel::core
