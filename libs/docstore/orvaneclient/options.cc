#include "libs/docstore/orvaneclient/options.h"

#include <utility>

#include "libs/docstore/orvaneclient/error.h"

namespace orvaneclient {

ClientOption WithConnector(Connector connector) {
  return [connector = std::move(connector)](ClientSettings& s) { s.connector = connector; };
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx,
                                                const std::string& store_id,
                                                const std::vector<ClientOption>& options) {
  if (store_id.empty()) return NewError("NewClient", base::New("required store ID is empty"));
  ClientSettings settings;
  for (const ClientOption& option : options) option(settings);
  if (!settings.connector) return NewError("NewClient", base::New("no back end configured"));
  base::Result<std::shared_ptr<Client>> client = settings.connector(ctx, store_id);
  if (!client.ok()) return NewError("NewClient", client.error());
  return client;
}

}  // namespace orvaneclient
