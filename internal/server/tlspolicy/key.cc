// The private key format check: exactly one PEM block holding an unencrypted PKCS#8 key.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/server/tlspolicy/checks.h"
#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace kiv::tlspolicy {
namespace {

constexpr char kPKCS8Label[] = "PRIVATE KEY";
constexpr char kEncryptedPKCS8Label[] = "ENCRYPTED PRIVATE KEY";
constexpr char kConvertHint[] =
    " (BEGIN PRIVATE KEY); convert with: openssl pkcs8 -topk8 -nocrypt -in %s -out %s";

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSSLBytes = std::unique_ptr<void, OpenSSLFree>;

bool IsLegacyLabel(const std::string& label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY";
}

bool OnlySpace(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// The text of the most recent OpenSSL error, or `fallback` when the queue is empty.
base::Error OpenSSLError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::New(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return base::New(buffer);
}

base::Error ParsePKCS8(const unsigned char* der, long length) {
  const unsigned char* cursor = der;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length), &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return OpenSSLError("malformed PKCS#8 data");
  if (cursor != der + length) return base::New("trailing data after PKCS#8 key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()),
                                                          &EVP_PKEY_free);
  if (!key) return OpenSSLError("unsupported PKCS#8 key");
  return {};
}

}  // namespace

base::Error validatePrivateKeyPKCS8(const std::string& key_path) {
  base::Result<std::string> read = ReadFile(key_path);
  if (!read.ok()) return base::Errorf("read HTTPS private key %s: %w", key_path, read.error());
  const std::string& contents = *read;

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool found = PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  ERR_clear_error();
  if (!found) return base::Errorf("HTTPS private key %s: no PEM block found", key_path);
  OpenSSLBytes name_owner(name), header_owner(header), data_owner(data);
  const std::string label(name);

  std::string rest(static_cast<size_t>(BIO_pending(bio.get())), '\0');
  if (!rest.empty()) BIO_read(bio.get(), rest.data(), static_cast<int>(rest.size()));
  if (!OnlySpace(rest)) {
    return base::Errorf("HTTPS private key %s: unexpected data after PEM block", key_path);
  }

  if (label == kPKCS8Label) {
    if (base::Error err = ParsePKCS8(data, length)) {
      return base::Errorf("HTTPS private key %s: invalid PKCS#8: %w", key_path, err);
    }
    return {};
  }
  if (IsLegacyLabel(label)) {
    return base::Errorf(
        std::string("HTTPS private key %s uses legacy PEM type %q: PKCS#8 required") + kConvertHint,
        key_path, label, key_path, key_path);
  }
  if (label == kEncryptedPKCS8Label) {
    return base::Errorf(
        std::string("HTTPS private key %s is encrypted PKCS#8: provide an unencrypted PKCS#8 key") +
            kConvertHint,
        key_path, key_path, key_path);
  }
  return base::Errorf(
      "HTTPS private key %s: unsupported PEM type %q (unencrypted PKCS#8 PRIVATE KEY required)",
      key_path, label);
}

}  // namespace kiv::tlspolicy
