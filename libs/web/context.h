// Context and Response: what a route handler of the routing framework works with.
//
// A Context belongs to one request: the request, the tracked response, the matched route pattern
// and its path parameters (":name" segments and the "*" rest). Handlers return an error instead
// of writing an error reply; the router's error handler turns it into the reply (see router.h).
//
// Thread safety: a Context is used by the one thread serving its request.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/handler.h"

namespace web {

// A ResponseWriter that records the status, the bytes written and whether the head was sent.
class Response final : public http::ResponseWriter {
 public:
  explicit Response(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return w_.Flush(); }
  void Abort() override { w_.Abort(); }
  base::Result<std::unique_ptr<http::Conn>> Hijack() override { return w_.Hijack(); }

  int status() const { return status_; }
  int64_t size() const { return size_; }
  bool committed() const { return committed_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
  int64_t size_ = 0;
  bool committed_ = false;
};

class Context {
 public:
  using ErrorHandler = std::function<void(const base::Error&, Context&)>;

  Context(http::Request& r, http::ResponseWriter& w, ErrorHandler error_handler)
      : request_(r), response_(w), error_handler_(std::move(error_handler)) {}

  http::Request& Request() { return request_; }
  web::Response& Response() { return response_; }

  // The registered pattern of the matched route ("/users/:name"), or "" when none matched.
  const std::string& Path() const { return path_; }
  // The value of a path parameter ("*" for the rest of a catch-all), or "".
  std::string Param(std::string_view name) const;
  std::string QueryParam(std::string_view name) const;
  bool HasQueryParam(std::string_view name) const;
  // The client's address without its port.
  std::string RealIP() const;

  // Replies with the value as JSON ("application/json"), followed by a line feed; indented by two
  // spaces when the request has the query parameter "pretty".
  base::Error JSON(int code, const boost::json::value& v);
  base::Error String(int code, std::string_view s);
  base::Error Blob(int code, std::string_view content_type, std::string_view data);
  base::Error NoContent(int code);

  // Hands err to the router's error handler now (middleware that must see the final status uses
  // it, as the access log does).
  void Error(const base::Error& err) { error_handler_(err, *this); }

  // Set by the router after matching.
  void SetRoute(std::string path, std::vector<std::pair<std::string, std::string>> params) {
    path_ = std::move(path);
    params_ = std::move(params);
  }

 private:
  http::Request& request_;
  web::Response response_;
  ErrorHandler error_handler_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace web
