// Router: the routing framework on top of libs/http. Routes are a method and a path pattern made
// of literal segments, ":name" parameters (one segment) and a final "*" (the rest of the path);
// a literal segment beats a parameter, which beats "*". Routes are registered on the router or on
// groups that share a path prefix and middleware.
//
// Handlers return errors; the error handler answers them. The default error handler replies with
// JSON {"message": ...}: an HTTPError's code and message, or 500 "Internal Server Error" for any
// other error; nothing is written when the reply has already begun.
//
// A path that some route matches with another method gets 405 "Method Not Allowed" (OPTIONS gets
// 204) and an "Allow" header naming the route's methods; a path nothing matches gets 404 "Not
// Found". Middleware registered with Use wraps every request, those answered 404 and 405
// included; a group's middleware also wraps the 404 and 405 replies below the group's prefix.
//
// Thread safety: register routes and middleware before serving; ServeHTTP may then run on any
// number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/http/handler.h"
#include "libs/web/context.h"

namespace web {

using HandlerFunc = std::function<base::Error(Context&)>;
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc next)>;

// An error that carries its reply status.
class HTTPError final : public base::ErrorObject {
 public:
  HTTPError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// An HTTPError with the status's reason phrase as its message unless one is given.
base::Error NewHTTPError(int code, std::string message = "");

class Router;

class Group {
 public:
  void Use(MiddlewareFunc m);
  Group NewGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {});
  void Add(std::string_view method, std::string_view path, HandlerFunc h,
           std::vector<MiddlewareFunc> middleware = {});
  void GET(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("GET", path, std::move(h), std::move(m));
  }
  void POST(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("POST", path, std::move(h), std::move(m));
  }
  void PUT(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("PUT", path, std::move(h), std::move(m));
  }
  void PATCH(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("PATCH", path, std::move(h), std::move(m));
  }
  void DELETE(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("DELETE", path, std::move(h), std::move(m));
  }

  struct State;

 private:
  friend class Router;
  Group(Router* router, std::shared_ptr<State> state) : router_(router), state_(std::move(state)) {}
  Router* router_;
  std::shared_ptr<State> state_;
};

class Router final : public http::Handler {
 public:
  Router();
  ~Router() override;

  void Use(MiddlewareFunc m) { middleware_.push_back(std::move(m)); }
  Group NewGroup(std::string_view prefix, std::vector<MiddlewareFunc> middleware = {}) {
    return root_.NewGroup(prefix, std::move(middleware));
  }
  void Add(std::string_view method, std::string_view path, HandlerFunc h,
           std::vector<MiddlewareFunc> middleware = {}) {
    root_.Add(method, path, std::move(h), std::move(middleware));
  }
  void GET(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("GET", path, std::move(h), std::move(m));
  }
  void POST(std::string_view path, HandlerFunc h, std::vector<MiddlewareFunc> m = {}) {
    Add("POST", path, std::move(h), std::move(m));
  }

  void SetErrorHandler(Context::ErrorHandler h) { error_handler_ = std::move(h); }
  static void DefaultErrorHandler(const base::Error& err, Context& c);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  struct Route;

 private:
  friend class Group;
  void AddRoute(std::string method, std::string path, HandlerFunc h);
  // The handler for the request's method and path, with the route set on c.
  HandlerFunc Find(Context& c);

  std::vector<std::shared_ptr<Group::State>> groups_;
  Group root_;
  std::vector<Route> routes_;
  std::vector<MiddlewareFunc> middleware_;
  Context::ErrorHandler error_handler_ = &Router::DefaultErrorHandler;
};

}  // namespace web
