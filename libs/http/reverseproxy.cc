#include "libs/http/reverseproxy.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include "libs/base/ascii.h"
#include "libs/base/format.h"
#include "libs/http/async_transport.h"
#include "libs/http/status.h"

namespace http {
namespace {

constexpr const char* kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

constexpr const char* kForwardingHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                              "X-Forwarded-Proto"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated token of every value of key.
template <typename F>
void ForEachToken(const Header& h, std::string_view key, F&& f) {
  for (const std::string& value : h.Values(key)) {
    std::string_view rest(value);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view token = Trim(rest.substr(0, comma));
      if (!token.empty()) f(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The protocol an upgrade request or response names, or "".
std::string UpgradeType(const Header& h) {
  bool upgrade = false;
  ForEachToken(h, "Connection",
               [&](std::string_view t) { upgrade |= base::EqualFoldASCII(t, "upgrade"); });
  return upgrade ? h.Get("Upgrade") : "";
}

// Whether a key (in canonical form, as a Header stores it) is one of `keys`.
template <size_t N>
bool OneOf(std::string_view key, const char* const (&keys)[N]) {
  return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

// Removes the hop-by-hop fields, and with `forwarding` the forwarding ones too, in one pass over
// the fields rather than one lookup per name.
void RemoveHopByHopHeaders(Header& h, bool forwarding = false) {
  std::vector<std::string> named;
  ForEachToken(h, "Connection", [&](std::string_view t) { named.emplace_back(t); });
  for (const std::string& key : named) h.Del(key);
  std::erase_if(h.fields(), [forwarding](const auto& field) {
    return OneOf(field.first, kHopHeaders) ||
           (forwarding && OneOf(field.first, kForwardingHeaders));
  });
}

bool HasTrailersTE(const Header& h) {
  bool found = false;
  ForEachToken(h, "Te", [&](std::string_view t) { found |= base::EqualFoldASCII(t, "trailers"); });
  return found;
}

// Copies one direction of an upgraded connection until either end stops.
void Pipe(Conn& from, Conn& to) {
  char buffer[32 * 1024];
  for (;;) {
    base::Result<size_t> n = from.Read(buffer);
    if (!n.ok() || *n == 0) break;
    if (to.Write(std::string_view(buffer, *n))) break;
  }
}

class ReverseProxy final : public Handler {
 public:
  explicit ReverseProxy(ReverseProxyOptions options) : options_(std::move(options)) {
    if (!options_.transport) options_.transport = DefaultTransport();
    if (!options_.error_handler) {
      options_.error_handler = [this](ResponseWriter& w, Request&, const base::Error& err) {
        LogError(base::Sprintf("http: proxy error: %v", err));
        w.WriteHeader(kStatusBadGateway);
      };
    }
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string upgrade = UpgradeType(r.header);
    Request out = Outgoing(r, upgrade);
    base::Result<Response> result = options_.transport->RoundTrip(out);
    if (!result.ok()) {
      options_.error_handler(w, r, result.error());
      return;
    }
    Response& resp = *result;
    if (resp.status_code == kStatusSwitchingProtocols) {
      if (options_.modify_response) {
        if (base::Error err = options_.modify_response(resp)) {
          options_.error_handler(w, r, err);
          return;
        }
      }
      Tunnel(w, r, upgrade, resp);
      return;
    }
    RemoveHopByHopHeaders(resp.header);
    if (options_.modify_response) {
      if (base::Error err = options_.modify_response(resp)) {
        resp.body->Close();
        options_.error_handler(w, r, err);
        return;
      }
    }
    const bool stream = resp.content_length == -1 ||
                        resp.header.Get("Content-Type").starts_with("text/event-stream");
    CopyHeader(w, resp.header);
    w.WriteHeader(resp.status_code);
    CopyBody(w, resp, stream);
    resp.body->Close();
  }

  bool ServesAsync(const Request& r) const override {
    return options_.hold_on_io_thread > 0 && UpgradeType(r.header).empty();
  }

  void ServeAsync(boost::asio::io_context& ioc, Request r, AnswerLater done) override {
    Request out = Outgoing(r, "");
    // The server has read the whole request body before the handler starts: this does not wait.
    base::Result<std::string> body = ReadAll(*out.body);
    if (!body.ok()) {
      done([this, r = std::move(r), err = body.error()](ResponseWriter& w) mutable {
        options_.error_handler(w, r, err);
      });
      return;
    }
    AsyncExchangeOptions o;
    o.max_body_bytes = options_.hold_on_io_thread;
    o.time_limit = options_.hold_time_limit;
    AsyncRoundTrip(ioc, out, std::move(*body), o,
                   [this, r = std::move(r), done = std::move(done)](
                       base::Result<HeldResponse> held) mutable {
                     done(HeldAnswer(std::move(r), std::move(held)));
                   });
  }

 private:
  // The copy of r that goes upstream, aimed there by the rewrite hook.
  Request Outgoing(const Request& r, const std::string& upgrade) {
    Request out = r;
    if (r.content_length == 0) out.body = NoBody();
    RemoveHopByHopHeaders(out.header, true);
    if (HasTrailersTE(r.header)) out.header.Set("Te", "trailers");
    if (!upgrade.empty()) {
      out.header.Set("Connection", "Upgrade");
      out.header.Set("Upgrade", upgrade);
    }
    ProxyRequest pr{r, out};
    options_.rewrite(pr);
    return out;
  }

  // The answer for a reply held whole: the same filtering and hooks as a streamed one. The held
  // header and body are moved to the client's writer, not copied.
  Answer HeldAnswer(Request r, base::Result<HeldResponse> held) {
    if (!held.ok()) {
      return [this, r = std::move(r), err = held.error()](ResponseWriter& w) mutable {
        options_.error_handler(w, r, err);
      };
    }
    auto resp = std::make_shared<Response>();
    resp->status_code = held->status_code;
    resp->status = std::move(held->status);
    resp->header = std::move(held->header);
    resp->content_length = static_cast<int64_t>(held->body.size());
    RemoveHopByHopHeaders(resp->header);
    // The whole body is here: it goes out with its length (a chunked reply's was removed).
    if (!held->body.empty() && !resp->header.Has("Content-Length")) {
      resp->header.Set("Content-Length", std::to_string(held->body.size()));
    }
    resp->body = std::make_shared<StringBody>(std::move(held->body));
    if (options_.modify_response) {
      if (base::Error err = options_.modify_response(*resp)) {
        return [this, r = std::move(r), err](ResponseWriter& w) mutable {
          options_.error_handler(w, r, err);
        };
      }
    }
    return [this, resp](ResponseWriter& w) {
      CopyHeader(w, resp->header);
      w.WriteHeader(resp->status_code);
      // The hook may have put a body of its own in place of the held one.
      if (auto* bytes = dynamic_cast<StringBody*>(resp->body.get())) {
        if (!bytes->Remaining().empty()) (void)w.Write(bytes->Remaining());
        return;
      }
      CopyBody(w, *resp, false);  // from memory
    };
  }

  // A name or value the upstream should never have sent is not passed on to the client. Into a
  // writer with no header fields yet the whole map moves, once its bad entries are dropped.
  static void CopyHeader(ResponseWriter& w, Header& from) {
    Header& h = w.header();
    if (h.empty()) {
      Header::Map& fields = from.fields();
      for (auto it = fields.begin(); it != fields.end();) {
        std::vector<std::string>& values = it->second;
        std::erase_if(values, [](const std::string& v) { return !ValidFieldValue(v); });
        if (!ValidFieldName(it->first) || values.empty()) {
          it = fields.erase(it);
        } else {
          ++it;
        }
      }
      h.fields() = std::move(fields);
      return;
    }
    for (auto& [key, values] : from.fields()) {
      if (!ValidFieldName(key)) continue;
      for (std::string& v : values) {
        if (ValidFieldValue(v)) h.Add(key, std::move(v));
      }
    }
  }

  void LogError(const std::string& line) {
    if (options_.error_log) {
      options_.error_log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Copies the upstream body to the client; `stream` flushes each piece as it arrives.
  void CopyBody(ResponseWriter& w, Response& resp, bool stream) {
    char buffer[16 * 1024];
    for (;;) {
      base::Result<size_t> n = resp.body->Read(buffer);
      if (!n.ok()) {
        LogError(
            base::Sprintf("httputil: ReverseProxy read error during body copy: %v", n.error()));
        w.Abort();  // the client must not take the part for the whole
        return;
      }
      if (*n == 0) return;
      if (w.Write(std::string_view(buffer, *n))) return;  // the client went away
      if (stream) (void)w.Flush();
    }
  }

  void Tunnel(ResponseWriter& w, Request& r, const std::string& requested, Response& resp) {
    const std::string offered = UpgradeType(resp.header);
    if (!base::EqualFoldASCII(offered, requested)) {
      resp.upgraded->Close();
      options_.error_handler(
          w, r,
          base::Errorf("backend tried to switch protocol %q when %q was requested", offered,
                       requested));
      return;
    }
    base::Result<std::unique_ptr<Conn>> hijacked = w.Hijack();
    if (!hijacked.ok()) {
      resp.upgraded->Close();
      options_.error_handler(
          w, r, base::Errorf("can't switch protocols using non-Hijacker ResponseWriter"));
      return;
    }
    std::unique_ptr<Conn> client = std::move(*hijacked);
    std::unique_ptr<Conn> upstream = std::move(resp.upgraded);
    Header h = w.header();
    for (const auto& [key, values] : resp.header) {
      for (const std::string& v : values) h.Add(key, v);
    }
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [key, values] : h) {
      for (const std::string& v : values) head += key + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (client->Write(head)) {
      client->Close();
      upstream->Close();
      return;
    }
    // Either direction ending ends the tunnel: closing both wakes the other copier.
    std::thread back([&] {
      Pipe(*upstream, *client);
      client->Close();
      upstream->Close();
    });
    Pipe(*client, *upstream);
    client->Close();
    upstream->Close();
    back.join();
  }

  ReverseProxyOptions options_;
};

}  // namespace

HandlerPtr NewReverseProxy(ReverseProxyOptions options) {
  return std::make_shared<ReverseProxy>(std::move(options));
}

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = a.ends_with('/');
  const bool bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string JoinQuery(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return std::string(a) + std::string(b);
  return std::string(a) + "&" + std::string(b);
}

}  // namespace http
