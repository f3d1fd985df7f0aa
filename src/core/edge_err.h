#pragma once
// Classifies one output line of the core: which known failure it reports.
#include <string_view>

namespace orvel::core {

// 0: no known failure. 1 and 3: supernode name not resolvable; 2: supernode silent;
// 4: socket failure of the direct transport; 5: virtual interface missing;
// 6: address error on sending; 7: send buffer exhausted. The first matching rule wins.
int IsEdgeErr(std::string_view line);

}  // namespace orvel::core
