/*
 * Guards that each decide first whether a request uses the feature at all, and return an empty
 * error when it does not. Requests without the feature therefore pass on any protocol version.
 * Only requests that use the feature are compared against the negotiated major.minor, and they are
 * refused below the threshold.
 */
#include "orvane/internal/bolt/checks.h"

#include "orvane/db/errors.h"

namespace orvane::bolt {

base::Error checkNotificationFiltering(const internal::db::NotificationConfig& config,
                                       const internal::db::Connection& conn) {
  // Filtering counts as requested when a minimum severity is set, or a non-empty disabled list is
  // given. A DisablesNone setting also counts, as an explicit choice. A default-constructed config
  // requests nothing, so it passes even on 5.0.
  const bool filtering = !config.MinSev.empty() || config.DisCats.DisablesNone() ||
                         !config.DisCats.DisabledCategories().empty() ||
                         config.DisClas.DisablesNone() ||
                         !config.DisClas.DisabledClassifications().empty();
  if (!filtering) return {};
  db::ProtocolVersion v = conn.Version();
  // Any major above 5 passes whatever its minor (6.0 passes). Within 5 the minor decides: 5.1 is
  // refused and 5.2 passes.
  if (v.Major > 5 || (v.Major == 5 && v.Minor >= 2)) return {};
  // The resulting message reads "Server <ServerName()> does not support: notification filtering
  // (requires least server v5.7)". checks_test matches it verbatim.
  return base::Make<db::FeatureNotSupportedError>(conn.ServerName(), "notification filtering",
                                                  "requires least server v5.7");
}

base::Error checkReAuth(const internal::db::ReAuthToken& auth,
                        const internal::db::Connection& conn) {
  // Tokens not supplied per session need no protocol support and pass on any version.
  if (!auth.FromSession) return {};
  db::ProtocolVersion v = conn.Version();
  // 5.0 and 4.4 are refused, since 4 < 5 fails both tests. 5.1 and 6.0 pass.
  if (v.Major > 5 || (v.Major == 5 && v.Minor >= 1)) return {};
  return base::Make<db::FeatureNotSupportedError>(conn.ServerName(), "session auth",
                                                  "requires least server v5.5");
}

}  // namespace orvane::bolt
