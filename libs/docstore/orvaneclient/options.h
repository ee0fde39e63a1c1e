// ClientOption and NewClient: how the document store builds the back-end client of a store.
//
// A ClientOption is a function applied, in the order given, to the settings a back-end client is
// built from; a later option overrides an earlier one. The document store passes its caller's
// options through unchanged and never looks into them.
//
// Thread safety: NewClient may run on any thread; options must be safe to call from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/client.h"

namespace orvaneclient {

// Builds the back-end client of a store.
using Connector = std::function<base::Result<std::shared_ptr<Client>>(const base::Context& ctx,
                                                                      const std::string& store_id)>;

struct ClientSettings {
  // The back end to build; the in-memory back end of the tests installs itself here.
  Connector connector;
};

using ClientOption = std::function<void(ClientSettings&)>;

// Builds clients with `connector`.
ClientOption WithConnector(Connector connector);

// Builds the client of store_id and prepares its storage. Failures are Errors with Op
// "orvaneclient.NewClient": "required store ID is empty" for an empty id, "no back end
// configured" when no option chose a back end, else the back end's own failure as the cause.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx,
                                                const std::string& store_id,
                                                const std::vector<ClientOption>& options);

}  // namespace orvaneclient
