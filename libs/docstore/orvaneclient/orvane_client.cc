/*
 * Builds the graph back end of one store. TokenManagerOf picks the token manager from the auth
 * variant, and the driver is made for the URI with it. The storage is then bootstrapped through a
 * driverGraph over that driver. Only after a successful bootstrap is the driver shared by a
 * driverDatabase and by the close callback handed to graphClient.
 */
#include "libs/docstore/orvaneclient/orvane_client.h"

#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/bootstrap.h"
#include "libs/docstore/orvaneclient/driver_database.h"
#include "libs/docstore/orvaneclient/driver_graph.h"
#include "libs/docstore/orvaneclient/graph_client.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "orvane/auth/auth.h"
#include "orvane/auth/bearer_token_manager.h"
#include "orvane/driver.h"

namespace orvaneclient {
namespace {

// Basic credentials give a static manager around a basic-auth token, and SSO gives a bearer-token
// manager around the provider. A null provider or missing credentials give the error texts that
// NewClient wraps.
base::Result<std::shared_ptr<orvane::auth::TokenManager>> TokenManagerOf(
    const ClientSettings& settings) {
  if (const auto* basic = std::get_if<orvaneBasicAuth>(&settings.orvaneAuth)) {
    return orvane::auth::StaticTokenManager(
        orvane::auth::BasicAuth(basic->username, basic->password));
  }
  if (const auto* sso = std::get_if<orvaneSSOAuth>(&settings.orvaneAuth)) {
    if (!sso->provider) return base::New("sso token provider is nil");
    return orvane::auth::BearerTokenManager(sso->provider);
  }
  // The variant has three alternatives and two are handled above, so only the empty one reaches
  // this line.
  return base::New("unsupported authentication type: <nil>");
}

}  // namespace

base::Result<std::shared_ptr<Client>> newOrvaneClient(const base::Context& ctx,
                                                      const std::string& store_id,
                                                      ClientSettings settings) {
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<orvane::auth::TokenManager> tokens,
                       TokenManagerOf(settings));
  base::Result<std::shared_ptr<orvane::Driver>> driver =
      orvane::NewDriver(settings.orvaneURI, std::move(tokens));
  // The driver's error becomes the cause, giving messages such as "failed to create driver: URI
  // scheme http is not supported".
  if (!driver.ok()) return base::Errorf("failed to create driver: %w", driver.error());

  driverGraph graph(*driver);
  bootstrapTarget target;
  target.database = settings.orvaneDatabase;
  target.storeID = store_id;
  target.storageVersion = kStorageVersion;
  target.queryProfile = settings.queryProfile;
  // On failure the driver is closed and its close result discarded, so the caller sees only the
  // bootstrap error.
  if (base::Error err = bootstrapStorage(graph, target, settings.logger, ctx)) {
    (void)(*driver)->Close(ctx);
    return err;
  }
  // This copy is captured by both the driverDatabase and the close callback, so the driver lives
  // as long as either holds it. Close runs with a background context because ctx is not kept.
  std::shared_ptr<orvane::Driver> owned = *driver;
  return std::shared_ptr<Client>(std::make_shared<graphClient>(
      store_id, std::make_unique<driverDatabase>(owned, settings.orvaneDatabase),
      settings.queryProfile, settings.logger,
      [owned] { return owned->Close(base::Background()); }));
}

}  // namespace orvaneclient
