// ClientOption and NewClient: how the document store builds the back-end client of a store.
//
// A ClientOption is a function applied, in the order given, to the settings a back-end client is
// built from; a later option overrides an earlier one for the same field. The document store
// passes its caller's options through unchanged and never looks into them.
//
// Without WithConnector, NewClient builds the graph back end (orvane_client.h), which reads the
// server URI, the credentials, the storage database, the profiling switch and the logger.
//
// Thread safety: NewClient may run on any thread; options must be safe to call from it. An SSO
// provider may be shared by the clients of several stores and must then allow concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/logger/logger.h"
#include "orvane/auth/bearer_token_manager.h"

namespace orvaneclient {

// Builds the back-end client of a store.
using Connector = std::function<base::Result<std::shared_ptr<Client>>(const base::Context& ctx,
                                                                      const std::string& store_id)>;

// A fixed user name and password.
struct orvaneBasicAuth {
  std::string username;
  std::string password;
};

// Single sign-on: tokens from a provider, fetched again once they expire or are refused.
struct orvaneSSOAuth {
  orvane::auth::ExpiringTokenProvider provider;
};

struct ClientSettings {
  // Another back end to build instead of the graph back end (the in-memory one of the tests).
  Connector connector;

  std::string orvaneURI;
  // How the driver authenticates; none is refused by the graph back end.
  std::variant<std::monostate, orvaneBasicAuth, orvaneSSOAuth> orvaneAuth;
  // The storage database.
  std::string orvaneDatabase;
  // Profile every statement.
  bool queryProfile = false;
  // Receives the back end's debug records; NewClient starts with the process logger.
  logger::Logger logger;
};

using ClientOption = std::function<void(ClientSettings&)>;

ClientOption WithConnector(Connector connector);
ClientOption WithOrvaneURI(std::string uri);
ClientOption WithBasicAuth(std::string username, std::string password);
ClientOption WithSSOAuth(orvane::auth::ExpiringTokenProvider provider);
ClientOption WithOrvaneDatabase(std::string database);
ClientOption WithLogger(logger::Logger logger);
ClientOption WithQueryProfile();

// Builds the client of store_id and prepares its storage. Failures are Errors with Op
// "orvaneclient.NewClient": "required store ID is empty" for an empty id (before any option runs),
// else the back end's own failure as the cause.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx,
                                                const std::string& store_id,
                                                const std::vector<ClientOption>& options);

}  // namespace orvaneclient
