// The TLS context of a server: certificate chain, key, the lowest version and ALPN.
#include <openssl/ssl.h>

#include "libs/base/format.h"
#include "libs/http/server_impl.h"

namespace http {

// Builds an asio context over a native one, then sets its version floor, certificate, key and ALPN
// selection, returning an error at the first step that fails.
base::Result<std::shared_ptr<asio::ssl::context>> Server::Impl::MakeTLSContext(
    const std::string& cert_file, const std::string& key_file) {
  // A caller-supplied context is reused, so its own settings are kept; otherwise a fresh server
  // context is made.
  SSL_CTX* native = options_.tls.context ? options_.tls.context.get()
                                         : SSL_CTX_new(TLS_server_method());
  if (native == nullptr) return base::New("tls: cannot create context");
  // The asio context takes over one reference, so a shared caller context needs an extra one;
  // without it, destroying ctx would free the caller's context.
  if (options_.tls.context) SSL_CTX_up_ref(native);
  auto ctx = std::make_shared<asio::ssl::context>(native);  // takes the reference
  int min = options_.tls.min_version == TLSVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  // The floor is only ever raised: a supplied context that already requires TLS 1.3 keeps it even
  // when the option asks for 1.2.
  if (SSL_CTX_get_min_proto_version(native) < min) SSL_CTX_set_min_proto_version(native, min);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return base::Errorf("open %s: cannot load certificate chain", cert_file);
  }
  // The key must both load and match the certificate's public key.
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return base::Errorf("tls: cannot load private key %s matching the certificate", key_file);
  }
  // ALPN: the first of the server's protocols that the client offers.
  alpn_wire_.clear();
  for (const std::string& p : options_.tls.next_protos) {
    // Protocols are stored in the wire form, each name after a one-byte length: {"h2", "http/1.1"}
    // becomes byte 2, "h2", byte 8, "http/1.1".
    alpn_wire_.push_back(static_cast<char>(p.size()));
    alpn_wire_ += p;
  }
  SSL_CTX_set_alpn_select_cb(
      native,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) -> int {
        // arg is alpn_wire_, so that string must stay alive and unchanged while the context serves
        // handshakes.
        const std::string& wire = *static_cast<const std::string*>(arg);
        // The outer loop walks the server's list, so server order wins: with server {"x-test",
        // "http/1.1"} and client {"http/1.1", "x-test"}, x-test is chosen.
        for (size_t i = 0; i < wire.size(); i += 1 + static_cast<unsigned char>(wire[i])) {
          std::string_view ours(wire.data() + i + 1, static_cast<unsigned char>(wire[i]));
          for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
            std::string_view theirs(reinterpret_cast<const char*>(in + j + 1), in[j]);
            if (ours == theirs) {
              *out = in + j + 1;
              *outlen = in[j];
              return SSL_TLSEXT_ERR_OK;
            }
          }
        }
        // NOACK lets the handshake go on with no protocol chosen; an empty next_protos always ends
        // here.
        return SSL_TLSEXT_ERR_NOACK;
      },
      &alpn_wire_);
  return ctx;
}

}  // namespace http
