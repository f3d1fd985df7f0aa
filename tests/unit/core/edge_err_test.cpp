/*
 * Checks how a line of core output is mapped to a numeric error class, where 0 stands for a line
 * that matches no rule. Each table row is classified by itself, so no state passes between rows.
 */
#include "core/edge_err.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::core {
namespace {

TEST(IsEdgeErr, ClassifiesCoreLines) {
  struct Case {
    std::string line;
    int want;
  };
  // Matching is case sensitive: "failed to resolve" with a small "f" gives 0. Classes 6 and 7 need
  // "sendto" as well as the failure text, which is why the same text without it gives 0.
  const std::vector<Case> cases = {
      {"", 0},
      {"[OK] edge <<< ================ >>> supernode", 0},
      {"02/Jan/2025 Failed to resolve supernode host sn.example", 1},
      {"WARNING: supernode not responding, now trying sn2", 2},
      {"supernode2sock fails to resolve supernode host x", 3},
      {"ERROR: WSAGetLastError(): 10054", 4},
      {"Cannot find tap device OrvelNet", 5},
      {"Unable to open any tap devices", 5},
      {"sendto(1.2.3.4:7654) failed (49) Can't assign requested address", 6},
      {"failed (49) Can't assign requested address", 0},
      {"sendto(1.2.3.4:7654) failed (55) No buffer space available", 7},
      {"failed (55) No buffer space available", 0},
      {"sendto(x) ok", 0},
      // Earlier rules win over later ones in the same line.
      {"supernode not responding, now trying; Cannot find tap device", 2},
      {"Failed to resolve supernode host / supernode2sock fails to resolve supernode host", 1},
      {"sendto failed (49) Can't assign requested address and failed (55) No buffer space available", 6},
      {"failed to resolve supernode host", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int got = IsEdgeErr(c.line);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

}  // namespace
}  // namespace orvel::core
