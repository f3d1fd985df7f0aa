// `orvel diagnose` run as a user would: against a healthy lab (daemon online, stand-in core,
// devcloud), with the core made non-executable, and against a TLS cloud on loopback whose
// clock is off. The run directory must come out unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/net/loopback_server.h"
#include "support/lab.h"
#include "support/temp_dir.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every file below dir with its mode and bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by path relative to dir and sorted by the map, so two snapshots compare equal whatever
  // order the directory walk takes.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself rather than its target, so replacing a file with a
    // link shows up as a changed mode.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string rel = fs::relative(e.path(), dir).string();
    // st_mode holds the file type as well as the permission bits. Entries that are not regular
    // files, such as directories, get an empty content part.
    files[rel] = std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? ReadFile(e.path()) : "");
  }
  return files;
}

std::vector<std::string> lines(const host::CommandResult& r) { return r.stdoutLines; }

class DiagnoseLab : public LabTest {
 protected:
  // The check comes before LabTest::SetUp, so no lab is set up on a host that cannot run these
  // tests.
  void SetUp() override {
    if (::access("/usr/bin/unshare", X_OK) != 0 || !fs::is_directory("/etc/systemd/system")) {
      GTEST_SKIP() << "needs unshare and /etc/systemd/system to stand in a registered service";
    }
    LabTest::SetUp();
  }

  // `orvel diagnose args...` in the lab, in a private mount namespace whose systemd folder
  // holds the service's unit (the host's own stays untouched).
  host::CommandResult diagnose(const std::vector<std::string>& args) {
    // The words after the script become its arguments: the second "sh" is $0, and everything from
    // "ip" on is "$@", which exec runs once the tmpfs and the empty unit file are in place.
    // Private propagation keeps that mount from reaching the host. The trailing "env" takes the
    // lab's NAME=VALUE words that are appended next, so they must come before the tool's path.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs t /etc/systemd/system && "
                                     ": > /etc/systemd/system/orvel-service.service && exec \"$@\"",
                                     "sh", "ip", "netns", "exec", lab_->ns(), "env"};
    for (const auto& e : lab_->Env()) {
      argv.push_back(e);
    }
    argv.push_back(lab_->orvelPath);
    argv.push_back("diagnose");
    argv.insert(argv.end(), args.begin(), args.end());
    return Lab::run(argv, 90s);
  }

};

TEST_F(DiagnoseLab, PassesOnAHealthyLabAndNamesACoreThatCannotRun) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  // Login needs a daemon that already answers, so this waits for the logged-out status first.
  lab_->WaitStatus("未登录");
  lab_->Orvel({"login"}, "demo\ndemo-pass\n");
  ASSERT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();

  const std::string run = lab_->runDir();
  const std::string core = run + "/lib/linux_amd64_orvel";
  // Taken once the daemon is online, so that start and login changes are not blamed on diagnose.
  auto before = snapshot(run);
  const std::string logBefore = ReadFile(run + "/res/orvel.log");

  auto text = diagnose({});
  auto out = lines(text);
  EXPECT_EQ(text.exitCode, 0) << text.Output();
  // Eight checks, one line each, and a summary line. This is an ASSERT because the fixed indexes
  // below would otherwise read past the end.
  ASSERT_EQ(out.size(), 9u) << text.Output();
  for (std::size_t i = 0; i < 8; ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out[i].rfind("✓ ", 0), 0u) << out[i];
  }
  EXPECT_EQ(out[8], "诊断完成：8 项全部通过");
  EXPECT_NE(out[1].find(core), std::string::npos) << out[1];
  // Plain http: the line says what was checked instead of TLS.
  EXPECT_NE(out[3].find("明文 http"), std::string::npos) << out[3];

  // The same checks as JSON, in the same order as the text lines: index 1 is the core and index 3
  // the cloud in both.
  auto json = diagnose({"--json"});
  EXPECT_EQ(json.exitCode, 0);
  Json doc = Json::parse(json.Output());
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["run_dir"], run);
  ASSERT_EQ(doc["checks"].size(), 8u);
  for (const auto& c : doc["checks"]) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["ok"], true);
    // A passing check carries a null fix; advice appears only with a failure.
    EXPECT_TRUE(c["fix"].is_null());
  }
  EXPECT_EQ(doc["checks"][0]["listener"], "root");
  EXPECT_EQ(doc["checks"][1]["path"], core);
  const auto& cloud = doc["checks"][3];
  EXPECT_EQ(cloud["url"], "http://127.0.0.1:" + std::to_string(Lab::kCloudPort));
  EXPECT_EQ(cloud["tls_checked"], false);
  EXPECT_TRUE(cloud["status"].is_number_integer());
  EXPECT_EQ(cloud["addresses"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(doc["checks"][4]["definition"], "/etc/systemd/system/orvel-service.service");

  // Nothing in the run directory changed; the log only grew by the tool's own start lines.
  auto after = snapshot(run);
  const std::string logAfter = ReadFile(run + "/res/orvel.log");
  EXPECT_EQ(logAfter.rfind(logBefore, 0), 0u) << "the log was rewritten, not appended to";
  // The log is compared by prefix above and may grow, so it is left out of the exact comparison on
  // both sides.
  before.erase("res/orvel.log");
  after.erase("res/orvel.log");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists("/etc/systemd/system/orvel-service.service")) << "the stand-in unit leaked to the host";

  // The core loses its execute bits: the one failing line names the file and the fix.
  fs::permissions(core, fs::perms(0644));
  auto broken = diagnose({});
  auto bad = lines(broken);
  // One failed check out of eight is enough to turn the exit code to 1.
  EXPECT_EQ(broken.exitCode, 1) << broken.Output();
  ASSERT_EQ(bad.size(), 9u) << broken.Output();
  EXPECT_EQ(bad[1].rfind("✗ 核心程序：" + core + " 不可执行", 0), 0u) << bad[1];
  EXPECT_NE(bad[1].find("chmod 755 " + core), std::string::npos) << bad[1];
  // Every index but 1, the core: its failure must not spill over into the other checks.
  for (std::size_t i : {0, 2, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(bad[i].rfind("✓ ", 0), 0u) << bad[i];
  }
  EXPECT_EQ(bad[8], "诊断完成：8 项中 1 项未通过");
  Json badDoc = Json::parse(diagnose({"--json"}).Output());
  EXPECT_EQ(badDoc["ok"], false);
  EXPECT_EQ(badDoc["checks"][1]["ok"], false);
  EXPECT_EQ(badDoc["checks"][1]["path"], core);
  fs::permissions(core, fs::perms(0755));
}

// A CA, and a server certificate it signed for the name localhost.
bool makeCertificates(const std::string& dir, const std::string& ca, const std::string& server) {
  // -nodes leaves the keys unencrypted, so no openssl step stops to ask for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The name goes in through an extension file because openssl x509 -req adds the extensions it is
  // given there when signing.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
  // ca and server are base names inside dir: "ca" and "server" give ca.crt, ca.key, server.crt and
  // server.key. The steps are joined with &&, so a failing one skips the rest and makes the result
  // false.
  std::string cmd = "cd " + dir + " && openssl req -x509" + ec + "-keyout " + ca + ".key -out " + ca +
                    ".crt -subj /CN=" + ca + " -days 2 && openssl req" + ec + "-keyout " + server + ".key -out " +
                    server + ".csr -subj /CN=localhost && openssl x509 -req -in " + server + ".csr -CA " + ca +
                    ".crt -CAkey " + ca + ".key -CAcreateserial -out " + server + ".crt -days 2 -extfile ext.cnf";
  return std::system((cmd + " 2>/dev/null >/dev/null").c_str()) == 0;
}

// The form of an HTTP Date header, which is always in GMT; 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(DiagnoseCloud, TlsAnswerAndClockAgainstTheCloudsDate) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the tool needs root";
  }
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir.path(), "ca", "server")) << "openssl could not make the test certificates";
  // A second CA that did not sign server.crt, for the untrusted case. Its server certificate is
  // made only because the helper makes both.
  ASSERT_TRUE(makeCertificates(dir.path(), "other", "unused"));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir / "server.crt").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
  LoopbackServer cloud(ctx);
  const std::string url = "https://localhost:" + std::to_string(cloud.port());

  struct Case {
    std::string name;
    std::string trust;            // the CA file the tool trusts
    std::time_t cloudOffset;      // the cloud's clock against ours, seconds
    bool wantOk;
    bool wantAnswer;              // an HTTP status came back
  };
  const Case cases[] = {
      {"trusted, clocks agree", "ca.crt", 0, true, true},
      {"trusted, cloud two hours ahead", "ca.crt", 7200, false, true},
      {"certificate from an unknown CA", "other.crt", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Date is computed just before each run, so the skew the tool sees is the case's offset
    // plus the time the run takes. The 404 is deliberate: the first case still expects the check
    // to pass, so any answer shows the cloud is reachable.
    cloud.Set("/", {{"HTTP/1.1 404 Not Found\r\nDate: " + httpDate(std::time(nullptr) + c.cloudOffset) +
                     "\r\nContent-Length: 0\r\n\r\n"}});
    // SSL_CERT_FILE replaces OpenSSL's default CA file, which is how each case chooses whom the
    // tool trusts.
    auto r = Lab::run({"env", "ORVEL_DEBUG_RUN_DIR=" + (dir / "run"), "ORVEL_API_URL=" + url,
                       "SSL_CERT_FILE=" + (dir / c.trust), std::string(ORVEL_BUILD_DIR) + "/orvel", "diagnose",
                       "--json"},
                      60s);
    Json doc = Json::parse(r.Output());
    const auto& got = doc["checks"][3];
    // Guards the fixed index: if the order of checks changed, the expectations below would judge
    // another check.
    ASSERT_EQ(got["name"], "cloud");
    EXPECT_EQ(got["ok"], c.wantOk) << got.dump();
    EXPECT_EQ(got["status"].is_number_integer(), c.wantAnswer) << got.dump();
    EXPECT_EQ(got["tls_checked"], c.wantAnswer) << got.dump();
    // The exit code is 1 in all three cases, so only the JSON entry tells whether the cloud check
    // passed.
    EXPECT_EQ(r.exitCode, 1) << "other checks fail here (no daemon, no core)";
    if (c.wantAnswer) {
      // Whole seconds on both sides, and the exchange in between.
      std::int64_t skew = got["clock_skew_seconds"];
      // The skew is our clock minus the cloud's, so it has the opposite sign to cloudOffset: a
      // cloud 7200 seconds ahead should give about -7200, and the sum is near 0. Up to 5 seconds
      // are allowed.
      EXPECT_LE(std::abs(skew + c.cloudOffset), 5) << got.dump();
    } else {
      // With the handshake refused there is no Date to compare, so the skew is null rather than 0,
      // which would read as clocks that agree.
      EXPECT_TRUE(got["clock_skew_seconds"].is_null());
      EXPECT_NE(got["fix"].get<std::string>().find("CA"), std::string::npos) << got.dump();
    }
  }
}

}  // namespace
}  // namespace orvel::testing
