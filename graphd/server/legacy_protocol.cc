/*
 * Decides, per Bolt version, whether HELLO carries the credentials, whether a client's "utc" patch
 * request is granted, and which statement answers a routing procedure query. RoutingProcedure
 * builds its answer from RoutingServers.
 */
#include "graphd/server/legacy_protocol.h"

namespace graphd::server {

bool CredentialsInHello(BoltVersion version) { return version <= BoltVersion{5, 0}; }

bool AcceptsUtcPatch(BoltVersion version, const orvane::dbtype::Map& hello) {
  // Any other version, such as 4.2 or 5.0, refuses the patch even when HELLO lists "utc".
  if (version.major != 4 || version.minor < 3) return false;
  auto it = hello.find("patch_bolt");
  if (it == hello.end()) return false;
  const orvane::dbtype::List* patches = it->second.Get<orvane::dbtype::List>();
  // A "patch_bolt" that is not a list counts as no request, and list entries that are not text are
  // skipped below.
  if (patches == nullptr) return false;
  for (const orvane::dbtype::Value& patch : *patches) {
    const std::string* name = patch.Get<std::string>();
    if (name != nullptr && *name == "utc") return true;
  }
  return false;
}

orvane::dbtype::Value UtcPatchReply() { return orvane::dbtype::List{orvane::dbtype::Value("utc")}; }

orvane::dbtype::List RoutingServers(const std::string& address) {
  orvane::dbtype::List servers;
  for (const char* role : {"WRITE", "READ", "ROUTE"}) {
    orvane::dbtype::Map entry;
    entry["role"] = role;
    entry["addresses"] = orvane::dbtype::List{orvane::dbtype::Value(address)};
    servers.emplace_back(std::move(entry));
  }
  return servers;
}

std::optional<Statement> RoutingProcedure(BoltVersion version, const std::string& query,
                                          const std::string& address, int64_t ttl_seconds) {
  bool known = false;
  if (version.major == 3) {
    // Matching is an exact string compare, so a query with other spacing or parameter names is not
    // replaced and runs as written.
    known = query == "CALL dbms.cluster.routing.getRoutingTable($context)";
  } else if (version.major == 4) {
    known = query == "CALL dbms.routing.getRoutingTable($context)" ||
            query == "CALL dbms.routing.getRoutingTable($context, $database)";
  }
  if (!known) return std::nullopt;
  // The statement's own parameters only: nothing the client sent reaches its text.
  Statement st{"RETURN $ttl AS ttl, $servers AS servers", {}};
  st.parameters["ttl"] = ttl_seconds;
  st.parameters["servers"] = RoutingServers(address);
  return st;
}

}  // namespace graphd::server
