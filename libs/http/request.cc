/*
 * Builds a client request from a context, a method, a URL and an optional body; an empty method
 * becomes GET and the host comes from the parsed URL.
 */
#include "libs/http/request.h"

namespace http {

base::Result<Request> NewRequest(base::Context ctx, std::string method, std::string_view url,
                                 std::shared_ptr<Body> body) {
  KIV_ASSIGN_OR_RETURN(URL u, ParseURL(url));
  Request r;
  r.method = method.empty() ? "GET" : std::move(method);
  r.host = u.host;
  r.url = std::move(u);
  r.ctx = std::move(ctx);
  if (body) {
    r.body = std::move(body);
    // Only a StringBody tells its size up front; any other body is marked -1, unknown length.
    if (auto* s = dynamic_cast<StringBody*>(r.body.get())) {
      r.content_length = static_cast<int64_t>(s->Remaining().size());
    } else {
      r.content_length = -1;
    }
  }
  return r;
}

}  // namespace http
