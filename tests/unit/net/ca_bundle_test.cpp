// Where the trusted certificates come from. The fixed list of bundle places is the host's
// own, so the cases that depend on it only check what the host really has.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>

#include "net/ca_bundle.h"
#include "support/temp_dir.h"

namespace orvel::net {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(FindTrust, FollowsTheEnvironmentThenTheKnownPlaces) {
  TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  std::ofstream(bundle) << "not really PEM\n";
  std::filesystem::create_directory(dir / "certs");
  const std::string missing = dir / "missing.pem";
  // Repeats the expected search: the first listed place that is a regular file on this host, or
  // empty if there is none.
  std::string firstKnown;
  for (const auto& p : CaBundlePaths()) {
    if (std::filesystem::is_regular_file(p)) {
      firstKnown = p;
      break;
    }
  }
  struct Case {
    std::string_view name;
    // nullopt leaves the variable unset, while an empty string sets it to nothing; the last case
    // needs that difference.
    std::optional<std::string> file, dir;
    bool ok;
    std::string wantFile, wantDir;
    std::string errorNames;  // a text the error must hold
  };
  // A variable that names something missing or of the wrong kind is an error that quotes the path,
  // not a reason to fall back to the known places. Only empty variables lead there, and on a host
  // without any bundle the error must name the first place in the list.
  const Case cases[] = {
      {"SSL_CERT_FILE", bundle, std::nullopt, true, bundle, "", ""},
      {"SSL_CERT_DIR", std::nullopt, dir / "certs", true, "", dir / "certs", ""},
      {"both", bundle, dir / "certs", true, bundle, dir / "certs", ""},
      {"SSL_CERT_FILE missing is not passed over", missing, std::nullopt, false, "", "", missing},
      {"SSL_CERT_FILE a directory", dir.path(), std::nullopt, false, "", "", dir.path()},
      {"SSL_CERT_DIR missing", std::nullopt, missing, false, "", "", missing},
      {"SSL_CERT_DIR a file", std::nullopt, bundle, false, "", "", bundle},
      {"empty variables mean unset", std::string(), std::string(), !firstKnown.empty(), firstKnown, "",
       CaBundlePaths().front()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared in every pass, so values from the host's environment
    // cannot affect a case.
    ScopedEnv f("SSL_CERT_FILE", c.file);
    ScopedEnv d("SSL_CERT_DIR", c.dir);
    auto got = FindTrust();
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(got->file, c.wantFile);
      EXPECT_EQ(got->dir, c.wantDir);
    } else {
      EXPECT_NE(got.error().message().find(c.errorNames), std::string::npos) << got.error().message();
    }
  }
}

TEST(LoadTrust, ReportsABundleThatHoldsNoCertificate) {
  TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  std::ofstream(bundle) << "not really PEM\n";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // The file exists and can be read, so the failure has to come from its content, and the message
  // must still name it.
  Error err = LoadTrust(ctx, bundle);
  // Freed before the assertions, because a failing ASSERT returns from the test at once and would
  // leak the context.
  SSL_CTX_free(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(bundle), std::string::npos) << err.message();
}

}  // namespace
}  // namespace orvel::net
