/*
 * Implements the request context's parameter lookups and response helpers, with Response tracking
 * whether the status was sent and how many body bytes went out. Blob sets the content type, sends
 * the status and writes the body; JSON and String both go through it.
 */
#include "libs/web/context.h"

#include <boost/json/value.hpp>

#include "libs/web/json.h"

namespace web {

void Response::WriteHeader(int status) {
  // Only the first status is sent; later calls do nothing, so the first status written stays in
  // force.
  if (committed_) return;
  committed_ = true;
  status_ = status;
  w_.WriteHeader(status);
}

base::Error Response::Write(std::string_view data) {
  // Writing a body before any status sends 200 first.
  if (!committed_) WriteHeader(200);
  base::Error err = w_.Write(data);
  // The size counts only writes that succeeded.
  if (!err) size_ += static_cast<int64_t>(data.size());
  return err;
}

std::string Context::Param(std::string_view name) const {
  // The first matching route parameter wins; an unknown name gives an empty string.
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return "";
}

std::string Context::QueryParam(std::string_view name) const {
  return request_.url.Query().Get(name);
}

bool Context::HasQueryParam(std::string_view name) const { return request_.url.Query().Has(name); }

std::string Context::RealIP() const {
  const std::string& addr = request_.remote_addr;
  if (!addr.empty() && addr.front() == '[') return addr.substr(1, addr.find(']') - 1);
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

base::Error Context::JSON(int code, const boost::json::value& v) {
  // The mere presence of "pretty" in the query turns on two-space indentation, whatever its value.
  std::string body = MarshalJSON(v, HasQueryParam("pretty") ? "  " : "");
  body.push_back('\n');
  return Blob(code, "application/json", body);
}

base::Error Context::String(int code, std::string_view s) {
  return Blob(code, "text/plain; charset=UTF-8", s);
}

base::Error Context::Blob(int code, std::string_view content_type, std::string_view data) {
  // The content type is set before WriteHeader so that it is in place when the status is sent.
  response_.header().Set("Content-Type", std::string(content_type));
  response_.WriteHeader(code);
  return response_.Write(data);
}

base::Error Context::NoContent(int code) {
  // Only the status is sent, so the recorded size stays 0.
  response_.WriteHeader(code);
  return {};
}

}  // namespace web
