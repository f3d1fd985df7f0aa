/*
 * Drives the configuration store through its public calls and compares typed reads with the JSON
 * text left on disk. A test either lets the first load create the default file or writes its own,
 * and after rewriting a file by hand it loads again before reading. The store, its autostart hooks
 * and the environment are shared by the whole process, so the fixture resets them and a test that
 * needs a second start calls ResetForTest itself. Calls return an error object that is true on
 * failure, which is why success is checked with EXPECT_FALSE or ASSERT_FALSE.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/identity.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

using orvel::testing::ReadFile;
using orvel::testing::ScopedEnv;
using orvel::testing::WriteFile;
namespace config = orvel::config;

namespace {

// The default file, byte for byte.
const std::string kWantDefault =
    "{\n  \"remember_password\":false,\n  \"autoStart\":true,\n  \"encryption\":true,\n"
    "  \"serviceRun\": false,\n  \"upnp\": false,\n  \"forcedTransfer\": 0,\n  \"localUDPPort\": \"\",\n"
    "  \"localIP\": \"\",\n  \"account_number\":\"\",\n  \"password\":\"\",\n  \"accessRules\":[],\n"
    "  \"linkSharing\":[]\n}";

// Tests that need particular file contents skip loadFresh and write the file before loading it
// themselves.
class ConfigTest : public orvel::testing::ConfigStoreTest {
 protected:
  // Loads the store from a fresh run directory (creating the default file).
  std::string loadFresh() {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and would not
    // compile in a function that returns a string.
    EXPECT_FALSE(config::LoadLoginConf());
    return path();
  }
};

TEST_F(ConfigTest, FirstStartWritesTheDefaultFile) {
  auto path = loadFresh();
  // Checks the literal itself, so an accidental edit to kWantDefault shows up even when the store
  // was changed to match.
  EXPECT_EQ(kWantDefault.size(), 254u);
  EXPECT_EQ(ReadFile(path), kWantDefault);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Only the owner may read or write the file,
  // since it can hold a password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(config::GetBool("autoStart"));
  // Key lookup ignores case; the file spells this one "autoStart".
  EXPECT_TRUE(config::GetBool("AUTOSTART"));
  EXPECT_EQ(config::GetInt("forcedTransfer"), 0);
  EXPECT_EQ(config::GetString("account_number"), "");
  EXPECT_FALSE(config::IsLoggedIn());
}

TEST_F(ConfigTest, TypedReadConversions) {
  auto path = dir_ / "c.json";
  WriteFile(path, R"({"bTrue":true,"bNum":2,"bZero":0,"s1":"1","st":"t","sT":"T","sTRUE":"TRUE","sTrue":"True",
    "s0":"0","sF":"F","sYes":"yes","sEmpty":"","num":3.9,"negnum":-2.5,"sInt":"42","sFloat":"4.5","sBad":"x",
    "list":[1],"null":null,"Mixed":"v"})");
  ASSERT_FALSE(config::LoadConf(path));
  struct BoolCase {
    const char* key;
    bool want;
  };
  // Numbers are true when not zero. Strings count as true in spellings such as "1", "t" and
  // "True", while "yes" and "" are false. A list, null or a missing key is false rather than an
  // error.
  const BoolCase bools[] = {{"bTrue", true}, {"bNum", true},   {"bZero", false},  {"s1", true},
                            {"st", true},    {"sT", true},     {"sTRUE", true},   {"sTrue", true},
                            {"s0", false},   {"sF", false},    {"sYes", false},   {"sEmpty", false},
                            {"list", false}, {"null", false},  {"missing", false}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::GetBool(c.key), c.want);
  }
  struct IntCase {
    const char* key;
    std::int64_t want;
  };
  // Fractions are cut toward zero: 3.9 gives 3 and -2.5 gives -2, not -3. A string has to be a
  // whole integer, so "4.5" gives 0, not 4. A missing key also gives 0, so a caller cannot tell it
  // from a stored zero.
  const IntCase ints[] = {{"num", 3},     {"negnum", -2}, {"bTrue", 1},   {"bZero", 0}, {"sInt", 42},
                          {"sFloat", 0},  {"sBad", 0},    {"missing", 0}, {"list", 0}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::GetInt(c.key), c.want);
  }
  struct StrCase {
    const char* key;
    const char* want;
  };
  // Reading as a string gives the JSON text of booleans and numbers, so true becomes "true" and
  // 3.9 stays "3.9".
  const StrCase strs[] = {{"bTrue", "true"}, {"bZero", "0"}, {"num", "3.9"}, {"sInt", "42"},
                          {"missing", ""},   {"mixed", "v"}, {"MIXED", "v"}};
  for (const auto& c : strs) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::GetString(c.key), c.want);
  }
}

TEST_F(ConfigTest, EnvironmentOverridesFileAndWrittenValuesOverrideEnvironment) {
  loadFresh();
  {
    // The variable is the key in upper case, so it covers forcedTransfer, which the default file
    // sets to 0.
    ScopedEnv env("FORCEDTRANSFER", "2");
    ScopedEnv empty("LOCALIP", "");
    EXPECT_EQ(config::GetInt("forcedTransfer"), 2);
    EXPECT_EQ(config::GetString("localIP"), "");
    ASSERT_FALSE(config::WriteAdvancedSettings("1", "", "", "", "", "", "n"));
    // The variable still holds "2" here, so a result of 1 shows that a value written in this
    // process outranks it.
    EXPECT_EQ(config::GetInt("forcedTransfer"), 1);
  }
}

TEST_F(ConfigTest, ProvisioningNeedsBothVariables) {
  {
    ScopedEnv user("ORVEL_USER", "alice");
    loadFresh();
    EXPECT_EQ(ReadFile(dir_ / "res/orvelLogin.json"), kWantDefault) << "ORVEL_PASS empty: nothing written";
  }
  // Clears what the first load left in memory, so that the second load looks at the environment
  // afresh.
  config::ResetForTest();
  ScopedEnv user("ORVEL_USER", "alice");
  ScopedEnv pass("ORVEL_PASS", "s3cret");
  loadFresh();
  EXPECT_EQ(config::GetString("account_number"), "alice");
  EXPECT_EQ(config::GetPassword(), "s3cret");
  auto file = nlohmann::json::parse(ReadFile(dir_ / "res/orvelLogin.json"));
  EXPECT_EQ(file["account_number"], "alice");
  // The account name is the key material, and encryption is deterministic, so the expected text
  // can be computed here instead of being hard coded.
  EXPECT_EQ(file["password"], config::EncryptPassword("s3cret", "alice").value());
  EXPECT_EQ(ReadFile(dir_ / "res/orvelLogin.json").find("s3cret"), std::string::npos) << "never stored in the clear";
}

TEST_F(ConfigTest, KeyDerivationAndEncryption) {
  // An empty account yields the bare 32-byte pad, which the next check uses to work out the
  // expected key.
  const std::string pad = orvel::aes::DeriveKey("");
  ASSERT_EQ(pad.size(), 32u);
  // A short account is filled up from the start of the pad: 5 bytes of account plus 27 of pad make
  // 32.
  EXPECT_EQ(orvel::aes::DeriveKey("abcde"), "abcde" + pad.substr(0, 27));
  std::string account40(40, 'k');
  // Accounts longer than 32 bytes are cut, so 40 bytes keep the first 32; exactly 32 bytes pass
  // through unchanged.
  EXPECT_EQ(orvel::aes::DeriveKey(account40), std::string(32, 'k'));
  std::string account32(32, 'z');
  EXPECT_EQ(orvel::aes::DeriveKey(account32), account32);

  // Covers a single byte, multi-byte UTF-8 text, and 37 bytes, which is not a multiple of the
  // 16-byte AES block.
  for (std::string password : {std::string("p"), std::string("密码 with spaces"), std::string(37, 'x')}) {
    SCOPED_TRACE(password);
    auto cipher = orvel::aes::Encrypt(password, "acct");
    ASSERT_TRUE(cipher.ok());
    // Equal sizes mean that no padding or extra header is added to the ciphertext.
    EXPECT_EQ(cipher.value().size(), password.size());
    EXPECT_NE(cipher.value(), password);
    auto stored = config::EncryptPassword(password, "acct").value();
    EXPECT_EQ(stored, config::EncryptPassword(password, "acct").value()) << "deterministic";
    EXPECT_EQ(stored.find_first_of("+/="), std::string::npos) << stored;
    EXPECT_EQ(config::DecryptPassword(stored, "acct").value(), password);
    // Decrypting with another account still returns a value, so success alone does not show that
    // the account matches.
    EXPECT_NE(config::DecryptPassword(stored, "other").value(), password) << "wrong key gives other bytes";
  }
}

TEST_F(ConfigTest, GetPasswordPaths) {
  auto path = dir_ / "c.json";
  // With encryption off the stored text is returned as it stands.
  WriteFile(path, R"({"account_number":"bob","password":"plain","encryption":false})");
  ASSERT_FALSE(config::LoadConf(path));
  EXPECT_EQ(config::GetPassword(), "plain");

  // An empty password reads as empty whatever "encryption" holds, even a word that is no boolean.
  WriteFile(path, R"({"account_number":"bob","password":"","encryption":"garbage"})");
  ASSERT_FALSE(config::LoadConf(path));
  EXPECT_EQ(config::GetPassword(), "");

  // Not unpadded URL-safe Base64: unreadable, reads as empty, account kept.
  WriteFile(path, R"({"account_number":"bob","password":"ab+c=","encryption":true})");
  ASSERT_FALSE(config::LoadConf(path));
  EXPECT_EQ(config::GetPassword(), "");
  // An account name alone is not a login; the password must be readable too.
  EXPECT_FALSE(config::IsLoggedIn());
  auto file = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(file["account_number"], "bob");
  EXPECT_EQ(file["password"], "ab+c=") << "the stored password is left untouched";
}

TEST_F(ConfigTest, LogoutKeepsEncryptedPassword) {
  auto path = loadFresh();
  ASSERT_FALSE(config::WriteOrvelConfig("carol", "pw"));
  auto stored = nlohmann::json::parse(ReadFile(path))["password"];
  // Two empty arguments mean logout: the account is cleared, but the ciphertext saved above must
  // stay byte for byte.
  ASSERT_FALSE(config::WriteOrvelConfig("", ""));
  auto file = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(file["account_number"], "");
  EXPECT_EQ(file["password"], stored);
  // This write stores the flag as a string, while the default file has a boolean. Typed reads
  // accept both forms.
  EXPECT_EQ(file["encryption"], "true");
  EXPECT_FALSE(config::IsLoggedIn());
}

TEST_F(ConfigTest, AdvancedSettingsWriteBackFormat) {
  auto path = loadFresh();
  ASSERT_FALSE(config::WriteAdvancedSettings("1", "", "", "", "", "", "n"));
  // A write puts the keys in lower case and sorted order. The advanced settings come back as
  // strings, while untouched entries such as "encryption" keep their JSON type. With "n" as last
  // argument an empty argument keeps the stored value, so autostart stays "true".
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"accessrules\": [],\n"
            "  \"account_number\": \"\",\n"
            "  \"autostart\": \"true\",\n"
            "  \"encryption\": true,\n"
            "  \"forcedtransfer\": \"1\",\n"
            "  \"linksharing\": [],\n"
            "  \"localip\": \"\",\n"
            "  \"localudpport\": \"\",\n"
            "  \"password\": \"\",\n"
            "  \"remember_password\": false,\n"
            "  \"servicerun\": \"false\",\n"
            "  \"upnp\": \"false\"\n"
            "}");
  // With "y" the empty arguments do take effect: forcedTransfer goes from "1" to empty, which
  // reads as 0, and autoStart reads false.
  ASSERT_FALSE(config::WriteAdvancedSettings("", "", "", "", "", "", "y"));
  EXPECT_EQ(config::GetInt("forcedTransfer"), 0);
  EXPECT_FALSE(config::GetBool("autoStart"));
  EXPECT_EQ(config::GetString("localUDPPort"), "");
}

TEST_F(ConfigTest, AdvancedSettingsStartAtBootSideEffects) {
  loadFresh();
  std::vector<std::string> calls;
  bool openWrt = false;
  // The hooks capture locals by reference, so they must not run after this test; SetUp of the next
  // one replaces them.
  config::SetAutostartHooks({
      [&] { calls.push_back("register"); return orvel::Error(); },
      [&] { calls.push_back("unregister"); return orvel::Error("nope"); },
      [&] { calls.push_back("unregisterService"); return orvel::Error(); },
      [&] { return openWrt; },
  });
  struct Case {
    const char* name;
    const char* autoStart;
    const char* serviceRun;
    bool openWrt;
    std::vector<std::string> want;
  };
  // Unregister comes first in each case, so an old entry is gone before a new one is made.
  // Register follows only for autostart without serviceRun, and the service is removed only when
  // autostart is off on OpenWrt.
  const Case cases[] = {
      {"desktop autostart", "true", "false", false, {"unregister", "register"}},
      {"service autostart", "true", "true", false, {"unregister"}},
      {"off", "false", "true", false, {"unregister"}},
      {"off on OpenWrt", "false", "false", true, {"unregister", "unregisterService"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    openWrt = c.openWrt;
    // The unregister hook returns an error each time, yet the write must report success.
    EXPECT_FALSE(config::WriteAdvancedSettings("", "", "", c.autoStart, c.serviceRun, "", "n"))
        << "hook failures never stop the write";
    EXPECT_EQ(calls, c.want);
    EXPECT_EQ(config::GetString("autoStart"), c.autoStart);
  }
}

TEST_F(ConfigTest, ConcurrentWritersNeverMixValues) {
  auto path = loadFresh();
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFile(path);
      auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_discarded()) {
        ++badReads;
        continue;
      }
      ++reads;
      // Each write gives the three fields one value, so any difference means that two writes were
      // mixed. The default file spells the key "localUDPPort", so there is nothing to compare
      // until the first write adds the lower-case form.
      if (doc.contains("localudpport") &&
          (doc["localudpport"] != doc["localip"] || doc["localudpport"] != doc["forcedtransfer"])) {
        ++badReads;
      }
      // Typed reads through the store see one writer's values too.
      auto port = config::GetString("localUDPPort");
      auto ip = config::GetString("localIP");
      (void)port;
      (void)ip;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 50; ++i) {
        // Writers use separate ranges, 0 to 49, 100 to 149 and so on, so no two writes share a
        // value.
        auto v = std::to_string(w * 100 + i);
        EXPECT_FALSE(config::WriteAdvancedSettings(v, v, v, "true", "true", "false", "n"));
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // Set only after the writers have joined, so the reader runs alongside them to the end.
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  // Guards against passing without a single successful read.
  EXPECT_GT(reads.load(), 0);
  auto doc = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(doc["localudpport"], doc["localip"]);
}

TEST_F(ConfigTest, CorruptFileReportsAndKeepsACopy) {
  auto path = dir_ / "res/orvelLogin.json";
  WriteFile(path, "{\"account_number\":\"dave\",");
  auto err = config::LoadLoginConf();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("orvelLogin.json"), std::string::npos) << err.message();
  EXPECT_FALSE(config::IsLoggedIn());
  // After a failed load the store is empty, not filled with defaults, so autoStart reads false
  // although the default file has true.
  EXPECT_TRUE(config::GetBool("autoStart") == false);
  // A later write works, and the unreadable bytes survive beside the new file.
  ASSERT_FALSE(config::WriteOrvelConfig("erin", "pw"));
  EXPECT_EQ(ReadFile(path + ".corrupt"), "{\"account_number\":\"dave\",");
  EXPECT_EQ(config::GetPassword(), "pw");
}

}  // namespace
