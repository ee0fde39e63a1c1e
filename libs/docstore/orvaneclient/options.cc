/*
 * Each With* function moves its argument into a ClientOption that assigns one field of
 * ClientSettings. NewClient rejects an empty store id, starts from the process logger and applies
 * the options in order, so a later option overrides an earlier one. It then either hands over to
 * the connector or builds the graph back end. Every failure on either path is wrapped by NewError
 * under the operation "NewClient".
 */
#include "libs/docstore/orvaneclient/options.h"

#include <utility>

#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/orvane_client.h"

namespace orvaneclient {

ClientOption WithConnector(Connector connector) {
  return [connector = std::move(connector)](ClientSettings& s) { s.connector = connector; };
}

ClientOption WithOrvaneURI(std::string uri) {
  return [uri = std::move(uri)](ClientSettings& s) { s.orvaneURI = uri; };
}

ClientOption WithBasicAuth(std::string username, std::string password) {
  // Basic and SSO credentials share the one auth variant, so whichever of the two options comes
  // last replaces the other.
  return [auth = orvaneBasicAuth{std::move(username), std::move(password)}](ClientSettings& s) {
    s.orvaneAuth = auth;
  };
}

ClientOption WithSSOAuth(orvane::auth::ExpiringTokenProvider provider) {
  return [auth = orvaneSSOAuth{std::move(provider)}](ClientSettings& s) { s.orvaneAuth = auth; };
}

ClientOption WithOrvaneDatabase(std::string database) {
  return [database = std::move(database)](ClientSettings& s) { s.orvaneDatabase = database; };
}

ClientOption WithLogger(logger::Logger logger) {
  return [logger = std::move(logger)](ClientSettings& s) { s.logger = logger; };
}

ClientOption WithQueryProfile() {
  return [](ClientSettings& s) { s.queryProfile = true; };
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx,
                                                const std::string& store_id,
                                                const std::vector<ClientOption>& options) {
  // This check comes before any option runs, so options with side effects never run for an empty
  // id.
  if (store_id.empty()) return NewError("NewClient", base::New("required store ID is empty"));
  ClientSettings settings;
  // The default is set before the options run, so WithLogger can still replace it.
  settings.logger = logger::Default();
  for (const ClientOption& option : options) option(settings);
  // With a connector, the URI, credentials, database and profiling settings are not read here at
  // all.
  if (settings.connector) {
    base::Result<std::shared_ptr<Client>> client = settings.connector(ctx, store_id);
    if (!client.ok()) return NewError("NewClient", client.error());
    return client;
  }
  // The settings are moved because nothing reads them after this call.
  base::Result<std::shared_ptr<Client>> client =
      newOrvaneClient(ctx, store_id, std::move(settings));
  if (!client.ok()) return NewError("NewClient", client.error());
  return client;
}

}  // namespace orvaneclient
