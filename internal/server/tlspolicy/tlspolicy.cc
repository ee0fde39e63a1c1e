#include "internal/server/tlspolicy/tlspolicy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/server/tlspolicy/checks.h"
#include "libs/base/format.h"

namespace kiv::tlspolicy {
namespace {

base::Error CheckBaseDirectory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return base::Errorf("HTTPS certificate base directory does not exist: %s", dir);
    return base::Errorf("HTTPS certificate base directory %s: %w", dir, ErrnoError(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("HTTPS certificate base directory is not a directory: %s", dir);
  }
  return {};
}

base::Result<std::shared_ptr<SSL_CTX>> BuildContext(const KeyPair& pair) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()) == 1;
  for (size_t i = 1; ok && i < pair.chain.size(); ++i) {
    // add1 takes its own reference to the certificate.
    ok = SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return base::New("build TLS settings: OpenSSL refused the certificate pair");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

}  // namespace

base::Result<TLSBundle> Bootstrap(const std::string& base_directory, const std::string& private_key,
                                  const std::string& public_certificate) {
  KIV_ASSIGN_OR_RETURN(std::string dir, resolveBaseDirectory(base_directory));
  KIV_RETURN_IF_ERROR(CheckBaseDirectory(dir));
  const std::string cert_path = CleanPath(dir + "/" + public_certificate);
  const std::string key_path = CleanPath(dir + "/" + private_key);
  KIV_RETURN_IF_ERROR(fileMustExist(cert_path, "public certificate"));
  KIV_RETURN_IF_ERROR(fileMustExist(key_path, "private key"));
  KIV_RETURN_IF_ERROR(checkPrivateKeyPermissions(key_path));
  KIV_RETURN_IF_ERROR(validatePrivateKeyPKCS8(key_path));
  base::Result<KeyPair> pair = LoadKeyPair(cert_path, key_path);
  if (!pair.ok()) {
    return base::Errorf("failed to load TLS certificate pair from %s and %s: %w", cert_path,
                        key_path, pair.error());
  }
  KIV_RETURN_IF_ERROR(validateLeafCertificate(*pair, SystemClock::now()));
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<SSL_CTX> ctx, BuildContext(*pair));
  return TLSBundle{std::move(ctx), cert_path, key_path};
}

}  // namespace kiv::tlspolicy
