/*
 * Finds the CA certificates for TLS verification and loads them into an SSL_CTX. LoadTrust uses
 * the caller's file when given one and otherwise asks FindTrust, which lets the environment
 * variables win over the built-in list of paths. Nothing found is remembered between calls, so a
 * later call sees a bundle installed since. Failures come back as an Error whose text names the
 * path or variable concerned.
 */
#include "net/ca_bundle.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>

namespace orvel::net {
namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unset and set to nothing both give "", so FindTrust treats an empty variable as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Takes the oldest queued error and drops the rest. Code 0 means the queue was empty, so there is
// no OpenSSL text to show.
std::string lastSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "no certificate found";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

const std::vector<std::string>& CaBundlePaths() {
  static const std::vector<std::string> kPaths = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  return kPaths;
}

Result<TrustSource> FindTrust() {
  // A variable the user set is what they meant: a wrong one is reported, never passed over
  // for a bundle they did not choose.
  const std::string file = env("SSL_CERT_FILE");
  const std::string dir = env("SSL_CERT_DIR");
  // With both set, both are checked and returned; with one set, the other field stays empty.
  if (!file.empty() || !dir.empty()) {
    TrustSource t;
    if (!file.empty()) {
      if (!isFile(file)) {
        return Error(fmt::format("SSL_CERT_FILE names {}, which is not a readable file", file));
      }
      t.file = file;
    }
    if (!dir.empty()) {
      if (!isDir(dir)) {
        return Error(fmt::format("SSL_CERT_DIR names {}, which is not a directory", dir));
      }
      t.dir = dir;
    }
    return t;
  }
  for (const auto& path : CaBundlePaths()) {
    if (isFile(path)) {
      return TrustSource{path, ""};
    }
  }
  return Error(fmt::format(
      "no trusted CA certificates: none of {} exists; install the ca-certificates package or set SSL_CERT_FILE "
      "to a PEM bundle",
      fmt::join(CaBundlePaths(), ", ")));
}

Error LoadTrust(SSL_CTX* ctx, const std::string& caFile) {
  TrustSource t;
  if (!caFile.empty()) {
    t.file = caFile;
  } else {
    auto found = FindTrust();
    if (!found.ok()) {
      return found.error();
    }
    t = found.value();
  }
  // lastSslError reads the oldest entry, so an error left by earlier work on this thread would be
  // reported as this load's.
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, t.file.empty() ? nullptr : t.file.c_str(),
                                    t.dir.empty() ? nullptr : t.dir.c_str()) != 1) {
    return Error(fmt::format("cannot load trusted certificates from {}: {}", t.file.empty() ? t.dir : t.file,
                             lastSslError()));
  }
  return {};
}

}  // namespace orvel::net
