// Serves one HTTP/2 connection whose peer sends arbitrary bytes (after the client preface, so the
// frames are reached) and then closes; the handler answers each request with a small body. Every
// reply byte is discarded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/http/handler_pool.h"
#include "libs/http/http2.h"

namespace {

// A peer that sends the input in pieces, then ends its side.
class FuzzConn final : public http::Conn {
 public:
  explicit FuzzConn(std::string input) : input_(std::move(input)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    const size_t n = std::min({buf.size(), input_.size() - pos_, size_t{512}});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Write(std::string_view) override { return {}; }
  void CloseWrite() override {}
  void Close() override {
    std::lock_guard lock(mu_);
    pos_ = input_.size();
  }
  std::string RemoteAddr() const override { return "192.0.2.1:4000"; }

 private:
  std::mutex mu_;
  std::string input_;
  size_t pos_ = 0;
};

http::ThreadPool& Pool() {
  static http::ThreadPool* pool = [] {
    http::PoolLimits limits;
    limits.max_threads = 16;
    limits.max_queue = 16;
    return new http::ThreadPool(limits);
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::NextProtoFunc serve = [] {
    http::HTTP2Options options;
    options.max_body_bytes = 4096;
    options.max_connection_body_bytes = 8192;
    return http::NewHTTP2Server(options);
  }();
  static const http::HandlerPtr handler =
      http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("X-Path", r.url.path);
        (void)w.Write("kiv");
      });
  http::NextProtoConn npc;
  npc.conn = std::make_unique<FuzzConn>("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                                         std::string(reinterpret_cast<const char*>(data), size));
  npc.handler = handler;
  npc.remote_addr = "192.0.2.1:4000";
  npc.error_log = [](std::string_view) {};
  npc.pool = &Pool();
  serve(std::move(npc));
  return 0;
}
