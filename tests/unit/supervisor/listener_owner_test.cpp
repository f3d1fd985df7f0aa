// Who holds the local API's port, read from socket tables: samples of /proc/net/tcp and tcp6
// as a little-endian host prints them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "util/listener_owner.h"

namespace orvel {
namespace {

// Feeds hand-made socket tables through three steps: LoopbackListenerUids turns a table into user
// ids, OwnerOf reduces those ids to None, Root or Other, and LocalListenerOwner does both for the
// files below a given root. row4 and row6 build the table rows, and each sample begins with a
// header line as the real files do.
const std::string kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One row; address and port as the kernel prints them (port 7725 is 1E2D).
std::string row4(const std::string& local, const std::string& st, int uid) {
  return "   0: " + local + " 00000000:0000 " + st + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}
std::string row6(const std::string& local, const std::string& st, int uid) {
  return "   0: " + local + " 00000000000000000000000000000000:0000 " + st +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 4343 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenerOwner, LoopbackReachableListenersOnThePortAndTheirOwners) {
  struct Case {
    std::string name;
    std::string table;
    std::vector<uid_t> want;
  };
  std::vector<Case> cases = {
      {"empty table", kHeader4, {}},
      {"root on 127.0.0.1", kHeader4 + row4("0100007F:1E2D", "0A", 0), {0}},
      {"user on 127.0.0.1", kHeader4 + row4("0100007F:1E2D", "0A", 1000), {1000}},
      {"user on 0.0.0.0", kHeader4 + row4("00000000:1E2D", "0A", 65534), {65534}},
      {"user on 127.0.0.2", kHeader4 + row4("0200007F:1E2D", "0A", 1000), {1000}},
      {"a LAN address is not reached from loopback", kHeader4 + row4("0501A8C0:1E2D", "0A", 1000), {}},
      {"another port", kHeader4 + row4("0100007F:1E2E", "0A", 1000), {}},
      {"a connection is no listener", kHeader4 + row4("0100007F:1E2D", "01", 1000), {}},
      {"root on [::] (dual stack)", kHeader6 + row6("00000000000000000000000000000000:1E2D", "0A", 0), {0}},
      {"user on [::1]", kHeader6 + row6("00000000000000000000000001000000:1E2D", "0A", 1000), {1000}},
      {"user on [::ffff:127.0.0.1]", kHeader6 + row6("0000000000000000FFFF00000100007F:1E2D", "0A", 1000), {1000}},
      {"a global IPv6 address is not reached", kHeader6 + row6("B80D0120000000000000000001000000:1E2D", "0A", 1000), {}},
      {"root and a user", kHeader4 + row4("00000000:1E2D", "0A", 0) + row4("0100007F:1E2D", "0A", 1000), {0, 1000}},
      {"malformed rows are skipped",
       kHeader4 + "garbage\n   0: 0100007F 00000000:0000 0A\n" + row4("0100007F:ZZZZ", "0A", 1000) +
           row4("01007F:1E2D", "0A", 1000) + row4("0100007F:1E2D", "0A", 0),
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoopbackListenerUids(c.table, 7725), c.want);
  }
}

TEST(ListenerOwner, OwnerOfTheListeners) {
  EXPECT_EQ(OwnerOf({}), ListenerOwner::None);
  EXPECT_EQ(OwnerOf({0}), ListenerOwner::Root);
  EXPECT_EQ(OwnerOf({0, 0}), ListenerOwner::Root);
  // One listener that is not root's is enough for Other, whoever else listens.
  EXPECT_EQ(OwnerOf({0, 1000}), ListenerOwner::Other);
  EXPECT_EQ(OwnerOf({65534}), ListenerOwner::Other);
}

// The steps build on one another. The last one rewrites tcp while tcp6 still lists root, so Other
// shows that the two tables are judged together.
TEST(ListenerOwner, ReadsBothTablesUnderTheProcRoot) {
  testing::TempDir dir;
  HostPaths paths;
  paths.root = dir.path();
  EXPECT_FALSE(LocalListenerOwner(paths, 7725).ok()) << "no table at all";
  std::filesystem::create_directories(dir / "proc/net");
  std::ofstream(dir / "proc/net/tcp") << kHeader4;
  ASSERT_TRUE(LocalListenerOwner(paths, 7725).ok()) << "tcp6 may be missing";
  EXPECT_EQ(LocalListenerOwner(paths, 7725).value(), ListenerOwner::None);
  std::ofstream(dir / "proc/net/tcp6") << kHeader6 + row6("00000000000000000000000000000000:1E2D", "0A", 0);
  EXPECT_EQ(LocalListenerOwner(paths, 7725).value(), ListenerOwner::Root);
  std::ofstream(dir / "proc/net/tcp") << kHeader4 + row4("0100007F:1E2D", "0A", 1000);
  EXPECT_EQ(LocalListenerOwner(paths, 7725).value(), ListenerOwner::Other);
}

}  // namespace
}  // namespace orvel
