/*
 * Encrypts and decrypts text with AES-256 in CFB mode through OpenSSL. Both directions share one
 * routine and differ only in a flag, and both derive the key from the caller's key text, so
 * reading a text back takes the same derived key.
 */
#include <openssl/evp.h>

#include <memory>

#include "build_config.h"
#include "config/config.h"

namespace orvel::aes {
namespace {

constexpr std::string_view kPad = build::kPasswordPad;
constexpr std::string_view kIv = build::kPasswordIv;
// AES-256 takes a 32-byte key, and a pad of that length lets DeriveKey fill one even from an empty
// key text.
static_assert(kPad.size() == 32, "the key padding text must be 32 bytes");
static_assert(kIv.size() == 16, "the initialisation vector must be 16 bytes");

Result<std::string> run(const std::string& in, const std::string& keyText, int encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) {
    return Error("crypto/aes: cannot allocate cipher");
  }
  auto key = DeriveKey(keyText);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(kIv.data()), encrypt) != 1) {
    return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  // CFB works as a stream, so the output is as long as the input, without padding. Empty input
  // skips the update and gives empty output.
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return Error("crypto/aes: cipher failed");
  }
  return out;
}

}  // namespace

std::string DeriveKey(const std::string& keyText) {
  if (keyText.size() >= 32) {
    return keyText.substr(0, 32);
  }
  // A key text of 11 bytes is followed by the first 21 bytes of kPad.
  return (keyText + std::string(kPad)).substr(0, 32);
}

Result<std::string> Encrypt(const std::string& plain, const std::string& keyText) { return run(plain, keyText, 1); }
Result<std::string> Decrypt(const std::string& cipher, const std::string& keyText) { return run(cipher, keyText, 0); }

}  // namespace orvel::aes
