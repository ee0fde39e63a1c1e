// NewDriver on the client's own transport and sessions. Kept apart from the driver so that a
// program or test that builds drivers over other services does not link the transport.
#include "orvane/driver.h"

namespace orvane {

base::Result<std::shared_ptr<Driver>> NewDriver(std::string_view target,
                                                std::shared_ptr<auth::TokenManager> token_manager,
                                                const std::vector<Configurer>& configurers) {
  return NewDriverWithServices(target, std::move(token_manager), configurers,
                               DriverServices{internal::db::DefaultTransport(), &MakeSession});
}

}  // namespace orvane
