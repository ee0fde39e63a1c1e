// newOrvaneClient: the graph back end of one store, built and bootstrapped.
//
// Chooses the token manager from the credentials (a fixed basic token, or the expiring-token
// manager around the single-sign-on provider), makes the driver for the server URI, prepares the
// storage database (bootstrap.h) and hands out the client of the document operations
// (graph_client.h), which owns the driver from then on. A failed bootstrap closes the driver;
// what it created in the database stays.
//
// Thread safety: runs on the caller's task.
#pragma once

#include <memory>
#include <string>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/orvaneclient/options.h"

namespace orvaneclient {

// Failures are the bootstrap's messages ("unsupported authentication type: <nil>", "sso token
// provider is nil", "failed to create driver: %w", the steps of bootstrapStorage); NewClient wraps
// them in its Error.
base::Result<std::shared_ptr<Client>> newOrvaneClient(const base::Context& ctx,
                                                      const std::string& store_id,
                                                      ClientSettings settings);

}  // namespace orvaneclient
