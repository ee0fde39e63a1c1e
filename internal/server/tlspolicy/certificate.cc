// Loading the certificate chain with its key, and the leaf's validity window.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

#include "internal/server/tlspolicy/checks.h"
#include "libs/base/format.h"

namespace kiv::tlspolicy {
namespace {

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BIOPtr MemoryBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// Every CERTIFICATE block of a PEM file, in file order; other blocks are skipped.
base::Result<std::vector<std::shared_ptr<X509>>> ParseChain(const std::string& pem) {
  BIOPtr bio = MemoryBIO(pem);
  std::vector<std::shared_ptr<X509>> chain;
  bool any_block = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::unique_ptr<char, OpenSSLFree> name_owner(name), header_owner(header);
    std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
    any_block = true;
    if (std::string(name) != "CERTIFICATE") continue;
    const unsigned char* cursor = data;
    X509* cert = d2i_X509(nullptr, &cursor, length);
    if (cert == nullptr) {
      ERR_clear_error();
      return base::New("x509: malformed certificate");
    }
    chain.emplace_back(cert, &X509_free);
  }
  ERR_clear_error();
  if (chain.empty()) {
    if (!any_block) return base::New("tls: failed to find any PEM data in certificate input");
    return base::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  return chain;
}

// "2027-01-01 00:00:00 +0000 UTC": certificate times are always UTC.
std::string FormatTime(const ASN1_TIME* t) {
  struct tm tm = {};
  ASN1_TIME_to_tm(t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buffer;
}

SystemClock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm = {};
  ASN1_TIME_to_tm(t, &tm);
  return SystemClock::from_time_t(timegm(&tm));
}

}  // namespace

base::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  KIV_ASSIGN_OR_RETURN(std::string cert_pem, ReadFile(cert_path));
  KIV_ASSIGN_OR_RETURN(std::string key_pem, ReadFile(key_path));
  KeyPair pair;
  KIV_ASSIGN_OR_RETURN(pair.chain, ParseChain(cert_pem));
  BIOPtr key_bio = MemoryBIO(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return base::New("tls: failed to parse private key");
  pair.key.reset(key, &EVP_PKEY_free);
  if (X509_check_private_key(pair.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return base::New("tls: private key does not match public key");
  }
  return pair;
}

base::Error validateLeafCertificate(const KeyPair& pair, SystemClock::time_point now) {
  if (pair.chain.empty()) return base::New("TLS certificate has no encoded certificates");
  const X509* leaf = pair.chain.front().get();
  const ASN1_TIME* not_before = X509_get0_notBefore(leaf);
  const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
  if (not_before == nullptr || not_after == nullptr) {
    return base::Errorf("parse TLS leaf certificate: %w", base::New("missing validity"));
  }
  if (now < ToTimePoint(not_before)) {
    return base::Errorf("TLS certificate is not yet valid (starts %s)", FormatTime(not_before));
  }
  if (now > ToTimePoint(not_after)) {
    return base::Errorf("TLS certificate has expired (expired %s)", FormatTime(not_after));
  }
  return {};
}

}  // namespace kiv::tlspolicy
