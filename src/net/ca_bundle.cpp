#include "net/ca_bundle.h"

// Provisional: the TLS library's own default paths, until the search lands.
namespace orvel::net {

const std::vector<std::string>& CaBundlePaths() {
  static const std::vector<std::string> kPaths = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  return kPaths;
}

Result<TrustSource> FindTrust() { return Error("not implemented"); }

Error LoadTrust(SSL_CTX* ctx, const std::string& caFile) {
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  return loaded == 1 ? Error() : Error("cannot load trusted certificates");
}

}  // namespace orvel::net
