#pragma once
// Which certificates a TLS client trusts. A static program cannot rely on the trust store
// path compiled into the TLS library (it differs between distribution families), so the
// bundle is looked for where each family keeps it. Verification is never turned off: a host
// without any bundle gets a clear error, not an unchecked connection.
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace orvel::net {

// The places looked at, in order, after SSL_CERT_FILE and SSL_CERT_DIR.
const std::vector<std::string>& CaBundlePaths();

struct TrustSource {
  std::string file;  // a PEM bundle
  std::string dir;   // a hashed certificate folder (SSL_CERT_DIR)
};

// SSL_CERT_FILE / SSL_CERT_DIR when set, else the first bundle of CaBundlePaths() that exists;
// an error naming the places looked at when there is none.
Result<TrustSource> FindTrust();

// Loads the trusted certificates into ctx: caFile when not empty, else FindTrust().
Error LoadTrust(SSL_CTX* ctx, const std::string& caFile = "");

}  // namespace orvel::net
