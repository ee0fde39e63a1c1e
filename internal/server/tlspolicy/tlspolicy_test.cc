#include "internal/server/tlspolicy/tlspolicy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/server/tlspolicy/checks.h"

namespace kiv::tlspolicy {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

std::shared_ptr<EVP_PKEY> MakeKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

// A self-signed certificate for `key` valid from now+from to now+to.
std::shared_ptr<X509> MakeCert(EVP_PKEY* key, hours from, hours to) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), std::chrono::seconds(from).count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), std::chrono::seconds(to).count());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

enum class KeyForm { kPKCS8, kLegacy, kEncrypted };

std::string KeyPem(EVP_PKEY* key, KeyForm form) {
  BIO* bio = BIO_new(BIO_s_mem());
  switch (form) {
    case KeyForm::kPKCS8:
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::kLegacy:
      PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::kEncrypted: {
      char pass[] = "secret";
      PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

class TLSPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tlspolicy-XXXXXX";
    dir_ = mkdtemp(pattern);
    key_ = MakeKey();
    cert_ = MakeCert(key_.get(), hours(-1), hours(24));
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& contents, mode_t mode = 0400) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_all);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    chmod(path.c_str(), mode);
  }
  void WriteGoodPair() {
    Write("public.crt", CertPem(cert_.get()), 0644);
    Write("private.key", KeyPem(key_.get(), KeyForm::kPKCS8));
  }
  std::string BootstrapError() {
    auto bundle = Bootstrap(dir_, "private.key", "public.crt");
    return bundle.ok() ? "" : bundle.error().Message();
  }

  std::string dir_;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

TEST(CleanPathTest, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/tls/../tls", "/etc/tls"},
      {"/a//b/./c/", "/a/b/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ResolveBaseDirectoryTest, Cases) {
  EXPECT_EQ(resolveBaseDirectory(" \t ").error().Message(),
            "server.https.certificates.baseDirectory is empty");
  EXPECT_EQ(*resolveBaseDirectory(" /etc/tls/../tls "), "/etc/tls");
  EXPECT_EQ(*resolveBaseDirectory("certificates/https"),
            fs::current_path().string() + "/certificates/https");
}

TEST_F(TLSPolicyTest, GoodPairBuildsTLSSettings) {
  WriteGoodPair();
  auto bundle = Bootstrap(dir_, "private.key", "public.crt");
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  EXPECT_EQ(bundle->CertFile, dir_ + "/public.crt");
  EXPECT_EQ(bundle->KeyFile, dir_ + "/private.key");
  EXPECT_NE(bundle->Config, nullptr);
}

TEST_F(TLSPolicyTest, BaseDirectoryAndFileErrors) {
  EXPECT_EQ(Bootstrap(dir_ + "/missing", "k", "c").error().Message(),
            "HTTPS certificate base directory does not exist: " + dir_ + "/missing");
  Write("plain", "x");
  EXPECT_EQ(Bootstrap(dir_ + "/plain", "k", "c").error().Message(),
            "HTTPS certificate base directory is not a directory: " + dir_ + "/plain");
  EXPECT_EQ(BootstrapError(), "HTTPS public certificate file not found: " + dir_ + "/public.crt");
  fs::create_directory(dir_ + "/public.crt");
  EXPECT_EQ(BootstrapError(),
            "HTTPS public certificate path is a directory, expected file: " + dir_ + "/public.crt");
  fs::remove(dir_ + "/public.crt");
  Write("public.crt", CertPem(cert_.get()), 0644);
  EXPECT_EQ(BootstrapError(), "HTTPS private key file not found: " + dir_ + "/private.key");
}

TEST_F(TLSPolicyTest, FileNamesStayBelowBaseDirectory) {
  Write("keys/server.key", KeyPem(key_.get(), KeyForm::kPKCS8), 0600);
  Write("public.crt", CertPem(cert_.get()), 0644);
  auto bundle = Bootstrap(dir_, "keys/server.key", "/public.crt");
  // The key's own directory (keys/) is the one probed, so its mode is checked.
  ASSERT_FALSE(bundle.ok());
  EXPECT_NE(bundle.error().Message().find(dir_ + "/keys/server.key has insecure permissions 0600"),
            std::string::npos)
      << bundle.error().Message();
}

TEST_F(TLSPolicyTest, InsecurePermissions) {
  WriteGoodPair();
  chmod((dir_ + "/private.key").c_str(), 0600);
  const std::string key = dir_ + "/private.key";
  EXPECT_EQ(BootstrapError(), "HTTPS private key " + key +
                                  " has insecure permissions 0600: must be 0400 (owner "
                                  "read-only); run: chmod 0400 \"" +
                                  key + "\"");
}

// Runs `check` in a child process that lacks the capabilities with which root ignores file
// permissions, so a read-only directory is read-only for it whoever runs the test. Returns the
// child's exit status: 0 when `check` held.
int WithoutPermissionOverride(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(TLSPolicyTest, ReadOnlyDirectoryIsTrusted) {
  WriteGoodPair();
  chmod((dir_ + "/private.key").c_str(), 0644);
  chmod(dir_.c_str(), 0555);
  EXPECT_EQ(WithoutPermissionOverride([&] {
              return !isWritableDirectory(dir_) &&
                     !checkPrivateKeyPermissions(dir_ + "/private.key");
            }),
            0);
}

TEST_F(TLSPolicyTest, SymlinkedKeyJudgedByTarget) {
  WriteGoodPair();
  fs::create_symlink(dir_ + "/private.key", dir_ + "/link.key");
  EXPECT_TRUE(Bootstrap(dir_, "link.key", "public.crt").ok());
  chmod((dir_ + "/private.key").c_str(), 0640);
  EXPECT_NE(checkPrivateKeyPermissions(dir_ + "/link.key").Message().find("0640"),
            std::string::npos);
}

TEST_F(TLSPolicyTest, WriteProbeNeverFollowsLinksOrTruncates) {
  Write("victim", "keep me", 0644);
  fs::create_symlink(dir_ + "/victim", dir_ + "/.kiv-write-probe");
  EXPECT_TRUE(isWritableDirectory(dir_));
  std::ifstream in(dir_ + "/victim");
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.kiv-write-probe"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2u);  // victim and the link: the probe file is gone again
}

TEST_F(TLSPolicyTest, KeyFormats) {
  Write("public.crt", CertPem(cert_.get()), 0644);
  const std::string key = dir_ + "/private.key";
  const std::string hint =
      " (BEGIN PRIVATE KEY); convert with: openssl pkcs8 -topk8 -nocrypt -in " + key + " -out " +
      key;
  const std::string pkcs8 = KeyPem(key_.get(), KeyForm::kPKCS8);
  const std::string rsa_legacy = [] {
    std::shared_ptr<EVP_PKEY> rsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
    return KeyPem(rsa.get(), KeyForm::kLegacy);
  }();
  const struct {
    std::string contents;
    std::string want;
  } cases[] = {
      {"junk before\n" + pkcs8 + "\n\n  \n", ""},
      {pkcs8 + CertPem(cert_.get()),
       "HTTPS private key " + key + ": unexpected data after PEM block"},
      {"no pem here", "HTTPS private key " + key + ": no PEM block found"},
      {rsa_legacy, "HTTPS private key " + key +
                       " uses legacy PEM type \"RSA PRIVATE KEY\": PKCS#8 required" + hint},
      {KeyPem(key_.get(), KeyForm::kLegacy),
       "HTTPS private key " + key + " uses legacy PEM type \"EC PRIVATE KEY\": PKCS#8 required" +
           hint},
      {KeyPem(key_.get(), KeyForm::kEncrypted),
       "HTTPS private key " + key + " is encrypted PKCS#8: provide an unencrypted PKCS#8 key" +
           hint},
      {CertPem(cert_.get()),
       "HTTPS private key " + key +
           ": unsupported PEM type \"CERTIFICATE\" (unencrypted PKCS#8 PRIVATE KEY required)"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "HTTPS private key " + key + ": invalid PKCS#8: "},
  };
  for (const auto& c : cases) {
    Write("private.key", c.contents);
    std::string got = validatePrivateKeyPKCS8(key).Message();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(TLSPolicyTest, CertificateOfAnotherKeyFailsAtPairLoading) {
  auto other = MakeKey();
  Write("public.crt", CertPem(MakeCert(other.get(), hours(-1), hours(1)).get()), 0644);
  Write("private.key", KeyPem(key_.get(), KeyForm::kPKCS8));
  EXPECT_EQ(BootstrapError(), "failed to load TLS certificate pair from " + dir_ +
                                  "/public.crt and " + dir_ +
                                  "/private.key: tls: private key does not match public key");
}

TEST_F(TLSPolicyTest, ValidityWindow) {
  auto at = [](int y, int mo, int d) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    return SystemClock::from_time_t(timegm(&tm));
  };
  // A certificate valid from 2027-01-01 to 2027-01-03.
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  X509_set_pubkey(cert.get(), key_.get());
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), SystemClock::to_time_t(at(2027, 1, 1)));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), SystemClock::to_time_t(at(2027, 1, 3)));
  KeyPair pair{{cert}, key_};
  EXPECT_EQ(validateLeafCertificate(pair, at(2026, 12, 31)).Message(),
            "TLS certificate is not yet valid (starts 2027-01-01 00:00:00 +0000 UTC)");
  EXPECT_EQ(validateLeafCertificate(pair, at(2027, 1, 4)).Message(),
            "TLS certificate has expired (expired 2027-01-03 00:00:00 +0000 UTC)");
  EXPECT_EQ(validateLeafCertificate(pair, at(2027, 1, 1)), base::Error());
  EXPECT_EQ(validateLeafCertificate(pair, at(2027, 1, 3)), base::Error());
  EXPECT_EQ(validateLeafCertificate(KeyPair{}, at(2027, 1, 2)).Message(),
            "TLS certificate has no encoded certificates");
}

TEST_F(TLSPolicyTest, ExpiredAndFutureCertificatesStopBootstrap) {
  Write("private.key", KeyPem(key_.get(), KeyForm::kPKCS8));
  Write("public.crt", CertPem(MakeCert(key_.get(), hours(-48), hours(-24)).get()), 0644);
  EXPECT_EQ(BootstrapError().rfind("TLS certificate has expired (expired ", 0), 0u);
  Write("public.crt", CertPem(MakeCert(key_.get(), hours(24), hours(48)).get()), 0644);
  EXPECT_EQ(BootstrapError().rfind("TLS certificate is not yet valid (starts ", 0), 0u);
}

}  // namespace
}  // namespace kiv::tlspolicy
