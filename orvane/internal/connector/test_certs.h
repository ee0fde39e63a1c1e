// Certificates made at test time: a certificate authority, server certificates it signs, and
// self-signed ones, each with its private key, in PEM. For tests only; aborts on an OpenSSL
// failure, which can only be a broken test environment.
//
// Thread safety: the functions are independent and may run on any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::connector::testing {

// A certificate and its private key, both as PEM text.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

namespace internal_certs {

// Prints which OpenSSL step failed, then aborts the process.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

inline std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "PEM write");
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so its returned length bounds the copy; the copy
  // is made before BIO_free releases the buffer.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written unencrypted: no cipher and no passphrase.
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key write");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The caller owns the returned certificate and must free it with X509_free.
inline X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(cert != nullptr, "certificate read");
  return cert;
}

inline EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(key != nullptr, "key read");
  return key;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the subject, so extension values can refer to either; nodb
  // means no config database backs it.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// `issuer` and `issuer_key` null: self-signed.
inline TestCert Make(const std::string& common_name, const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ips, bool is_ca, X509* issuer,
                     EVP_PKEY* issuer_key) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  static long serial = 1;
  // Each certificate made in the process takes the next serial number, starting at 1.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one hour before now until 24 hours after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject name.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExtension(cert, signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string san;
  for (const std::string& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert, signer, NID_subject_alt_name, san);
  // Signed with the issuer's key when given, otherwise with the certificate's own key; issuer and
  // issuer_key are meant to be both set or both null.
  Check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  TestCert out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace internal_certs

// A CA certificate with no subject alternative names, marked CA:TRUE and allowed to sign
// certificates and CRLs.
inline TestCert MakeCa(const std::string& common_name) {
  return internal_certs::Make(common_name, {}, {}, true, nullptr, nullptr);
}

// A server certificate for these names and addresses, signed by `ca`.
inline TestCert MakeSigned(const TestCert& ca, const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ips = {}) {
  // The CA is parsed back from its PEM and freed once the new certificate is signed.
  X509* issuer = internal_certs::ReadCert(ca.cert_pem);
  EVP_PKEY* issuer_key = internal_certs::ReadKey(ca.key_pem);
  // The common name is the first DNS name, or "server" when there is none.
  TestCert out = internal_certs::Make(dns_names.empty() ? "server" : dns_names[0], dns_names, ips,
                                      false, issuer, issuer_key);
  X509_free(issuer);
  EVP_PKEY_free(issuer_key);
  return out;
}

inline TestCert MakeSelfSigned(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ips = {}) {
  return internal_certs::Make(dns_names.empty() ? "server" : dns_names[0], dns_names, ips, false,
                              nullptr, nullptr);
}

}  // namespace orvane::connector::testing
