#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client_list.h"

namespace orvel::api {
namespace {

using nlohmann::json;

PeerRow peer(std::string ip, std::string mac, std::string mode) { return PeerRow{ip, mac, mode}; }

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    out.push_back(e.value("name", std::string("<none>")));
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    s += (s.empty() ? "" : ",") + x;
  }
  return s;
}

// A network as the cloud lists it; this device is 10.20.0.5 ("zeta", last by name).
json devices() {
  return json::parse(R"([
    {"name":"delta","networking_ip":"10.20.0.4","clientId":104,"status":1,"osType":"linux"},
    {"name":"Office-PC","networking_ip":"10.20.0.7","clientId":107,"status":2,"MAC":"AA:BB:CC:00:00:07"},
    {"name":"zeta","networking_ip":"10.20.0.5","clientId":105,"status":2},
    {"name":"beta","networking_ip":"10.20.0.2","clientId":102.9,"status":2.0},
    {"name":"office-nas","networking_ip":"10.20.0.8","clientId":108,"status":2},
    {"networking_ip":"10.20.0.9","clientId":109,"status":0},
    {"name":"alpha","networking_ip":"10.20.0.1","clientId":101,"status":1, "extra":{"keep":true}}
  ])");
}

ClientListInput input() {
  ClientListInput in;
  in.ownIp = "10.20.0.5";
  cloud::RouterConfig route;
  route.DestinationID = 102;
  route.Subnet = "192.168.50.0/24";
  in.routes = {route};
  in.peers = {peer("10.20.0.8/24", "02:00:00:00:00:08", "pSp"), peer("10.20.0.77/24", "aa:bb:cc:00:00:07", "p2p")};
  return in;
}

TEST(BuildClientList, OrdersSelfThenOnlineThenOfflineByName) {
  json list = BuildClientList(devices(), input());
  // Byte order: upper case before lower case, a missing name sorts as "".
  EXPECT_EQ(joined(names(list)), "zeta,Office-PC,beta,office-nas,<none>,alpha,delta");
}

TEST(BuildClientList, MarksLinkTypeSubnetAndOsType) {
  json list = BuildClientList(devices(), input());
  struct Case {
    std::string ip;
    std::string linkType;
    bool subnet;
    std::string osType;
  };
  const Case cases[] = {
      {"10.20.0.5", "本机", false, "other"},
      {"10.20.0.7", "在线 - 直连模式", false, "other"},  // MAC matched ignoring case
      {"10.20.0.2", "在线 - 未知模式", true, "other"},   // not in the peer table; 102.9 truncates to 102
      {"10.20.0.8", "在线 - 转发模式", false, "other"},  // ip4addr contains the address
      {"10.20.0.4", "离线", false, "linux"},
      {"10.20.0.9", "离线", false, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto it = std::find_if(list.begin(), list.end(), [&](const json& e) { return e["networking_ip"] == c.ip; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ((*it)["linkType"], c.linkType) << "got " << (*it)["linkType"] << ", want " << c.linkType;
    EXPECT_EQ((*it)["subnet"], c.subnet);
    EXPECT_EQ((*it)["osType"], c.osType);
  }
  auto alpha = std::find_if(list.begin(), list.end(), [](const json& e) { return e.value("name", "") == "alpha"; });
  ASSERT_NE(alpha, list.end());
  EXPECT_EQ((*alpha)["extra"], json({{"keep", true}})) << "unknown fields pass through";
}

TEST(BuildClientList, FiltersByNameSubstringOrExactAddress) {
  struct Case {
    std::string filter;
    std::string want;
  };
  const Case cases[] = {
      {"Office", "Office-PC"},       // case-sensitive: office-nas is dropped
      {"10.20.0.4", "delta"},        // exact address
      {"10.20.0", ""},               // an address prefix matches no name and no address
      {"a", "zeta,beta,office-nas,alpha,delta"},
      {"", "zeta,Office-PC,beta,office-nas,<none>,alpha,delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ClientListInput in = input();
    in.name = c.filter;
    std::string got = joined(names(BuildClientList(devices(), in)));
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(BuildClientList, LeavesTheInputUntouched) {
  const json original = devices();
  json copy = original;
  BuildClientList(copy, input());
  EXPECT_EQ(copy, original);
}

TEST(BuildClientList, PeerRowsMatchInTableOrderAndMissingIdsMatchNothing) {
  ClientListInput in = input();
  // The first row that matches by MAC or by address wins.
  in.peers = {peer("10.20.0.70/24", "aa:bb:cc:00:00:07", "relay"), peer("10.20.0.7/24", "", "p2p")};
  json noMac = json::parse(R"([{"name":"x","networking_ip":"","clientId":1,"status":2},
                               {"name":"y","networking_ip":"10.20.0.7","clientId":2,"status":2,"MAC":"AA:BB:CC:00:00:07"}])");
  json list = BuildClientList(noMac, in);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["linkType"], "在线 - 未知模式") << "an entry without address or MAC matched a peer row";
  EXPECT_EQ(list[1]["linkType"], "在线 - 转发模式") << "the first matching row decides";
}

}  // namespace
}  // namespace orvel::api
