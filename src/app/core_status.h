#pragma once
// The connection states, their display texts and the decisions taken on a state alone. No
// I/O here: CoreApp does the waiting, launching and logging around these answers.
#include <string_view>

namespace orvel::app {

enum class CoreStatus : int {
  Initializing = 0,
  NotLoggedIn = 1,
  LoggingIn = 2,
  MissingInterface = 3,
  InterfaceError = 4,
  LineDown = 5,
  Connecting = 6,
  Connected = 7,
  Online = 8,
  Closed = 9,
  Crashed = 10,
  NetworkError = 11,
  MacMismatch = 12,
  CoreMissing = 13,
  Reconnecting = 14,
  InterfaceBusy = 15,
  ManualClosed = 16,
  Closing = 17,
  CloseFinished = 18,
  PreparingEnv = 19,
  SettingAutostart = 20,
  Preparing = 21,
  BlockedBySecurity = 22,
  CoreKilled = 23,
};

// Display text of a state; "未知" for 18 and values outside 0..23.
std::string_view String(CoreStatus status);
// False for 3, 4, 9, 12, 13, 16 and 22.
bool IsRunning(CoreStatus status);

// Whether Login keeps the configuration it already has instead of asking the cloud again: the
// states of a connection that broke on this host (3, 10, 11, 15, 22, 23), not in the cloud.
bool ReusesConfiguration(CoreStatus status);

// The core's return code when its owner stopped it on purpose.
constexpr int kReturnExitOnRequest = 188;

// What Connect does once the core has ended.
enum class CoreExitReaction {
  Finished,         // stopped on request: nothing more
  InterfaceFailed,  // state 4: the interface broke, reconnecting would not help
  Blocked,          // state 22: security software stops the core, retrying makes it worse
  Reconnect,        // anything else: the core ended by accident
};
CoreExitReaction ReactToCoreExit(int returnExit, CoreStatus status);

}  // namespace orvel::app
