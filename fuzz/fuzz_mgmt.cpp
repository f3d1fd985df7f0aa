// Core management replies: the input is split into datagrams at each 0x1E byte and fed to the
// reply reader in order, as the socket would deliver them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mgmt.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  core::ReplyReader reader;
  for (;;) {
    const auto cut = rest.find('\x1e');
    const auto status = reader.Feed(rest.substr(0, cut));
    if (status != core::ReplyReader::Status::More || cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  for (const auto& row : reader.Rows()) {
    (void)row.GetString("version");
    (void)row.GetInt64Value("tx_pkt");
    (void)row.GetInt64Value("last_seen");
    (void)core::FormatLastSeen(row.GetInt64Value("last_seen"));
    (void)core::GetSockPort(row.GetString("sockaddr"));
  }
  return 0;
}
