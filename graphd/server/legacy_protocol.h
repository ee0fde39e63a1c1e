// What graphd's Bolt session does differently on the protocol versions before 5 (4.4, 4.3, 4.2
// and 3.0, offered only when the highest-version setting allows them):
//
// - the credentials travel in HELLO (as on 5.0), there is no LOGON;
// - date-times with a zone travel in the legacy forms, unless a 4.3 or 4.4 client asks for the
//   "utc" patch in HELLO's "patch_bolt" list, which the server accepts by listing "utc" in the
//   same key of its HELLO SUCCESS;
// - the routing table comes from ROUTE on 4.3 and 4.4 (as on 5), and from a routing procedure run
//   as a query on 4.2 and 3.0 (the procedures themselves are the engine's).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graphd/server/handshake.h"
#include "orvane/dbtype/value.h"

namespace graphd::server {

// Whether HELLO carries the credentials (5.0 and every version before 5).
bool CredentialsInHello(BoltVersion version);

// Whether the client of this version asked for the "utc" patch in HELLO; the server always
// accepts it. Only 4.3 and 4.4 know the patch.
bool AcceptsUtcPatch(BoltVersion version, const orvane::dbtype::Map& hello);

// The "patch_bolt" entry of the HELLO SUCCESS that accepts the "utc" patch.
orvane::dbtype::Value UtcPatchReply();

// The servers of a routing table: the one address as writer, reader and router (ROUTE answers
// with it as well).
orvane::dbtype::List RoutingServers(const std::string& address);

// A statement the engine runs in place of a routing procedure.
struct Statement {
  std::string query;
  orvane::dbtype::Map parameters;
};

// When `query` calls the routing procedure of this version ("CALL
// dbms.cluster.routing.getRoutingTable($context)" on 3.0, "CALL
// dbms.routing.getRoutingTable($context)" or with ", $database" on 4.x), the statement that
// returns its one record: the time to live in seconds as "ttl" and RoutingServers as "servers".
std::optional<Statement> RoutingProcedure(BoltVersion version, const std::string& query,
                                          const std::string& address, int64_t ttl_seconds);

}  // namespace graphd::server
