/*
 * Serves one HTTP route that runs a single auto-commit statement and answers in JSON. ServeHTTP
 * checks the path, method, content type and Authorization header in that order, then reads and
 * parses the body, converts the JSON parameters into database values with FromJSON, runs the
 * statement through the engine, and converts each returned value back with ToJSON. Every failure
 * is answered through ReplyError, and statement failures go through StatementFailed.
 */
#include "graphd/server/query_endpoint.h"

#include <boost/json.hpp>

#include "graphd/errors.h"
#include "libs/base/ascii.h"
#include "libs/base/base64.h"

namespace graphd::server {
namespace {

namespace json = boost::json;


base::Result<AuthenticatedUser> Authenticate(const Authenticator& auth,
                                             const std::string& header) {
  // After "Basic ", the base64 text decodes to user:password split at the first colon, so a
  // password may itself contain colons. Bad base64 or a missing colon falls through to the
  // malformed-header error.
  if (header.rfind("Basic ", 0) == 0) {
    base::Result<std::string> decoded = base::Base64Decode(header.substr(6));
    if (decoded.ok()) {
      const size_t colon = decoded->find(':');
      if (colon != std::string::npos) {
        return auth.Authenticate("basic", decoded->substr(0, colon), decoded->substr(colon + 1));
      }
    }
  } else if (header.rfind("Bearer ", 0) == 0) {
    return auth.Authenticate("bearer", "", header.substr(7));
  } else if (header.empty()) {
    // A missing header tries the "none" scheme, leaving the Authenticator to accept or refuse
    // anonymous access.
    return auth.Authenticate("none", "", "");
  }
  return base::Error(base::New("malformed Authorization header"));
}

// True for the media type application/json, in any case and with any parameters.
bool IsJSON(std::string_view content_type) {
  // Parameters after ';' and trailing blanks are dropped before a case-blind compare, so
  // "Application/JSON; charset=utf-8" matches.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return base::EqualFoldASCII(type, "application/json");
}

Value FromJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return Value();
    case json::kind::bool_: return Value(v.get_bool());
    case json::kind::int64: return Value(v.get_int64());
    case json::kind::uint64:
      // An unsigned number above INT64_MAX, such as 18446744073709551615, becomes a double and
      // loses precision, while smaller ones stay exact integers.
      return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)
                 ? Value(static_cast<int64_t>(v.get_uint64()))
                 : Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return Value(v.get_double());
    case json::kind::string: return Value(std::string(v.get_string()));
    case json::kind::array: {
      dbtype::List list;
      for (const json::value& item : v.get_array()) list.push_back(FromJSON(item));
      return Value(std::move(list));
    }
    case json::kind::object: {
      dbtype::Map map;
      for (const auto& kv : v.get_object()) map[std::string(kv.key())] = FromJSON(kv.value());
      return Value(std::move(map));
    }
  }
  return Value();
}

json::value ToJSON(const Value& v) {
  if (v.is_null()) return nullptr;
  if (auto b = v.Get<bool>()) return *b;
  if (auto i = v.Get<int64_t>()) return *i;
  if (auto d = v.Get<double>()) return *d;
  if (auto s = v.Get<std::string>()) return json::string(*s);
  if (auto list = v.Get<dbtype::List>()) {
    json::array out;
    for (const Value& item : *list) out.push_back(ToJSON(item));
    return out;
  }
  if (auto map = v.Get<dbtype::Map>()) {
    json::object out;
    for (const auto& [k, item] : *map) out[k] = ToJSON(item);
    return out;
  }
  // A node is sent as its property map alone.
  if (auto node = v.Get<dbtype::Node>()) return ToJSON(Value(node->Props));
  // A date-time is sent as its text form.
  if (auto dt = v.Get<dbtype::DateTime>()) return json::string(dt->String());
  return nullptr;  // the statements served here return no other kinds
}

void Reply(http::ResponseWriter& w, int status, const json::value& body) {
  // Headers must be set before WriteHeader sends the status line.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = json::serialize(body);
  (void)w.Write(text);  // a client that went away gets nothing more
}

void ReplyError(http::ResponseWriter& w, int status, const std::string& code,
                const std::string& message) {
  // Every error body has the shape {"errors": [{"code", "message"}]}.
  json::object error{{"code", code}, {"message", message}};
  Reply(w, status, json::object{{"errors", json::array{error}}});
}

class QueryEndpoint final : public http::Handler {
 public:
  QueryEndpoint(Engine& engine, const Authenticator& auth, std::chrono::nanoseconds timeout)
      : engine_(engine), auth_(auth), timeout_(timeout) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The route is /db/{database}/query/v2.
    const std::string& path = r.url.path;
    constexpr std::string_view kPrefix = "/db/";
    constexpr std::string_view kSuffix = "/query/v2";
    // The path needs at least one byte between the prefix and the suffix: "/db//query/v2" fails
    // the length check, and "/db/kiv/query/v2" yields database "kiv".
    if (path.rfind(kPrefix, 0) != 0 || path.size() <= kPrefix.size() + kSuffix.size() ||
        path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return http::NotFound(w, r);
    }
    const std::string database =
        path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    // A slash inside the database part, as in "/db/a/b/query/v2", is a different route.
    if (database.find('/') != std::string::npos) return http::NotFound(w, r);
    if (r.method != "POST") {
      w.header().Set("Allow", "POST");
      return ReplyError(w, 405, "Orv.ClientError.Request.Invalid", "method not allowed");
    }
    if (!IsJSON(r.header.Get("Content-Type"))) {
      return ReplyError(w, 415, "Orv.ClientError.Request.Invalid",
                        "the request body must be application/json");
    }
    auto user = Authenticate(auth_, r.header.Get("Authorization"));
    if (!user.ok()) {
      return ReplyError(w, 401, "Orv.ClientError.Security.Unauthorized", user.error().Message());
    }
    // The body is read only after authentication succeeds, and never more than kMaxQueryBodyBytes
    // of it.
    auto body = http::ReadAllLimited(*r.body, kMaxQueryBodyBytes);
    if (!body.ok()) {
      return ReplyError(w, 400, "Orv.ClientError.Request.Invalid", body.error().Message());
    }
    boost::system::error_code ec;
    // Parsing with an error code does not throw. On failure parsed stays non-object, so request is
    // null and the check below rejects the body.
    json::value parsed = json::parse(*body, ec);
    const json::object* request = parsed.if_object();
    const json::string* statement =
        request && request->contains("statement") ? request->at("statement").if_string() : nullptr;
    const json::value* parameters = request ? request->if_contains("parameters") : nullptr;
    // "parameters" may be absent, null or an object; any other JSON kind is a 400.
    if (ec || statement == nullptr || (parameters && !parameters->is_object() &&
                                       !parameters->is_null())) {
      return ReplyError(w, 400, "Orv.ClientError.Request.Invalid",
                        "the body must be a JSON object with a text \"statement\" and an "
                        "optional object \"parameters\"");
    }
    dbtype::Map params;
    if (parameters && parameters->is_object()) {
      // FromJSON of a JSON object always yields a Map, so this Get is not null here.
      params = *FromJSON(*parameters).Get<dbtype::Map>();
    }
    Principal principal{user->name, user->roles, user->can_write};
    // The statement runs in write mode; whether the principal may write is left to the engine
    // using can_write.
    auto cursor = engine_.RunAutoCommit(database, std::move(principal), AccessMode::kWrite,
                                        std::string(statement->data(), statement->size()), std::move(params));
    if (!cursor.ok()) return StatementFailed(w, cursor.error());
    std::vector<std::vector<Value>> rows;
    bool has_more = false;
    // The request's Context ends when the client goes away; the time-out bounds the rest.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, timeout_);
    // A count of -1 asks for every row in one call, bounded by the request's Context and the
    // time-out.
    base::Error err = (*cursor)->Fetch(ctx, -1, &rows, &has_more);
    // Cancelling right away releases the time-out as soon as the fetch returns.
    cancel();
    if (err) {
      return StatementFailed(w, err);
    }
    json::array fields;
    for (const std::string& c : (*cursor)->columns()) fields.push_back(json::string(c));
    json::array values;
    for (const auto& row : rows) {
      json::array out;
      for (const Value& v : row) out.push_back(ToJSON(v));
      values.push_back(std::move(out));
    }
    // Success is answered with 202, with the column names under "fields" and one array per row
    // under "values".
    Reply(w, 202, json::object{{"data", json::object{{"fields", std::move(fields)},
                                                     {"values", std::move(values)}}}});
  }

 private:
  static void StatementFailed(http::ResponseWriter& w, const base::Error& err) {
    // Errors that are not StatementError get a generic 500 with the error's message.
    auto statement = base::As<StatementError>(err);
    if (!statement) {
      return ReplyError(w, 500, "Orv.DatabaseError.General.UnknownError", err.Message());
    }
    // A ClientError classification is the caller's fault and gets 400; every other classification
    // gets 500. Both carry the statement's own code.
    ReplyError(w, statement->classification() == "ClientError" ? 400 : 500, statement->code(),
               err.Message());
  }

  Engine& engine_;
  const Authenticator& auth_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace

http::HandlerPtr NewQueryEndpoint(Engine& engine, const Authenticator& auth,
                                  std::chrono::nanoseconds transaction_timeout) {
  // The engine and authenticator are held by reference, so both must outlive the returned handler.
  return std::make_shared<QueryEndpoint>(engine, auth, transaction_timeout);
}

}  // namespace graphd::server
