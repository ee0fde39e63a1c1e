// The server side of Bolt's request messages: DecodeRequest turns one received message (its
// PackStream bytes, unchunked) into a Request.
//
// Every request of protocol versions 3 to 6 is understood: HELLO, LOGON, LOGOFF, BEGIN, COMMIT,
// ROLLBACK, RUN, PULL and DISCARD (with their {n, qid} map, or the version 3 forms without one,
// which read as n = -1), RESET, GOODBYE, TELEMETRY and ROUTE (the version 4.3 form with a database
// name or null, and the 4.4 form with an extra map). Values in parameters and metadata are read
// with the version's rules (ValueRules) and with the decoder's bounds on depth and sizes.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/internal/packstream/values.h"

namespace orvane::bolt::server {

struct Request {
  uint8_t signature = 0;  // one of packstream's msg* request constants
  // HELLO extra, LOGON auth, BEGIN extra, RUN extra, ROUTE extra (4.4 form).
  dbtype::Map extra;
  std::string query;       // RUN
  dbtype::Map parameters;  // RUN
  int64_t n = -1;          // PULL, DISCARD; -1 for all (and for the forms without a map)
  int64_t qid = -1;        // PULL, DISCARD; -1 when absent (the last query)
  int64_t api = 0;         // TELEMETRY
  dbtype::Map routing;     // ROUTE routing context (texts)
  std::vector<std::string> bookmarks;  // ROUTE
  // ROUTE in the version 4.3 form: the database name, none for null.
  std::optional<std::string> database;
  bool route_v43 = false;

  // The message's name for logs and failures: "HELLO", "RUN", "PULL", ...
  const char* Name() const;
  // Back to a new Request's fields; what they hold is released, the room they took is kept.
  void Clear();
};

// Decodes one request, whole (bookmarks kept). Fails on malformed bytes, an unknown signature
// ("unknown request message 0x%02X") or a field of the wrong kind ("%s: expected %s").
base::Result<Request> DecodeRequest(std::span<const uint8_t> message, packstream::ValueRules rules);

// Whether the "bookmarks" of BEGIN's and RUN's extra are kept in Request::extra, or read over
// (their bytes still checked) without being built, for a server with no use for them: graphd
// acknowledges a commit only once every later transaction sees it, so a bookmark asks it for
// nothing, and a client sends one with each transaction.
enum class Bookmarks { kKept, kSkipped };

// As DecodeRequest, into *out, which a connection keeps from one request to the next so that a
// request costs no Request of its own. *out is unspecified after a failure.
base::Error DecodeRequest(std::span<const uint8_t> message, packstream::ValueRules rules,
                          Bookmarks bookmarks, Request* out);

}  // namespace orvane::bolt::server
