/*
 * Maps one output line to a failure code by case-sensitive substring tests, tried in order until
 * one matches, so it keeps no state between lines.
 */
#include "core/edge_err.h"

namespace orvel::core {
namespace {
bool has(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }
}  // namespace

int IsEdgeErr(std::string_view line) {
  if (has(line, "Failed to resolve supernode host")) {
    return 1;
  }
  if (has(line, "supernode not responding, now trying")) {
    return 2;
  }
  if (has(line, "supernode2sock fails to resolve supernode host")) {
    return 3;
  }
  if (has(line, "ERROR: WSAGetLastError()")) {
    return 4;
  }
  if (has(line, "Cannot find tap device") || has(line, "Unable to open any tap devices")) {
    return 5;
  }
  // Both parts must appear, because the text between them can vary; sendto failures with other
  // endings fall through to 0.
  if (has(line, "sendto") && has(line, "failed (49) Can't assign requested address")) {
    return 6;
  }
  if (has(line, "sendto") && has(line, "failed (55) No buffer space available")) {
    return 7;
  }
  return 0;
}

}  // namespace orvel::core
