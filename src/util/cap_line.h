#pragma once
// Cutting long text for places that echo untrusted input (output lines, remote messages), so a
// peer cannot fill a terminal or a log with one line.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::util {

// A line of total bytes of which head holds the first ones (up to limit): the line itself when
// it fits, otherwise head cut to limit bytes at a UTF-8 character boundary and "…(共N字节)".
inline std::string CapLine(std::string_view head, std::size_t total, std::size_t limit) {
  if (total <= limit && head.size() == total) {
    return std::string(head);
  }
  std::size_t cut = std::min(head.size(), limit);
  // Never end inside a multi-byte character: back up over continuation bytes.
  while (cut > 0 && cut < head.size() && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string out(head.substr(0, cut));
  out += "…(共" + std::to_string(total) + "字节)";
  return out;
}

}  // namespace orvel::util
