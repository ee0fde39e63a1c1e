// The HTTPS certificate and key policy: strict checks of the certificate and private key files
// before the server listens with TLS, and the TLS settings built from them.
//
// Bootstrap is called once at start-up, before the listener exists. The first failing check ends
// the start-up; every failure names the file and says what to do. Nothing on disk is changed
// (the writability probe creates a uniquely named file and removes it again).
//
// Thread safety: Bootstrap may be called from any thread; the returned bundle is immutable and its
// TLS context may be shared by every connection of the listener.
#pragma once

#include <memory>
#include <string>

#include "libs/base/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of this header.

namespace kiv::tlspolicy {

struct TLSBundle {
  // TLS 1.2 minimum, exactly the loaded certificate chain and its key, no client certificates.
  // The listener adds its protocol negotiation (ALPN) to it before serving.
  std::shared_ptr<ssl_ctx_st> Config;
  std::string CertFile;
  std::string KeyFile;
};

// Checks the files below `base_directory` and builds the TLS settings. `private_key` and
// `public_certificate` are file names taken below the base directory.
base::Result<TLSBundle> Bootstrap(const std::string& base_directory, const std::string& private_key,
                                  const std::string& public_certificate);

}  // namespace kiv::tlspolicy
