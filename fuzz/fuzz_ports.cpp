// Port lists of forward rules: "listen|target|protocols" (the parts after the first are
// optional).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "forward/ports.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bar = text.find('|');
  const std::string_view listen = text.substr(0, bar);
  // Without a bar the listen list doubles as the target list, so "80" pairs 80 with 80.
  std::string_view target = bar == std::string_view::npos ? listen : text.substr(bar + 1);
  std::size_t protocols = 1;
  if (const auto bar2 = target.find('|'); bar2 != std::string_view::npos) {
    // Only the first byte after the second bar counts, reduced to 0..3: in "80|90|2" the byte '2'
    // is 50, and 50 % 4 = 2. Nothing after the bar gives 0.
    protocols = target.size() > bar2 + 1 ? static_cast<unsigned char>(target[bar2 + 1]) % 4 : 0;
    target = target.substr(0, bar2);
  }
  (void)forward::portStrToi(listen);
  auto count = forward::CountPorts(listen);
  auto list = forward::PortsStrToIList(listen);
  // Both functions must accept or reject the same text, and on success agree on the number of
  // ports.
  if (count.ok() != list.ok() || (count.ok() && *count != list->size()) ||
      (list.ok() && list->size() > forward::kMaxListPorts)) {
    std::abort();  // counting and expanding disagree, or the bound leaked
  }
  auto pairs = forward::RulePortPairs(listen, target, protocols);
  // Each pair counts once per protocol, so the limit applies to the product.
  if (pairs.ok() && pairs->size() * protocols > forward::kMaxRuleRelays) {
    std::abort();
  }
  return 0;
}
