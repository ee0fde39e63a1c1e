/*
 * Computes the home-database cache key from the impersonated user, adding a current token only
 * when the session has its own credentials and a manager.
 */
#include "orvane/cache_key.h"

namespace orvane {

base::Result<std::string> ComputeCacheKey(const base::Context& ctx,
                                          const internal::db::ReAuthToken& auth,
                                          const homedb::Cache& cache,
                                          const std::string& impersonated_user) {
  if (!auth.FromSession || !auth.Manager) return cache.ComputeKey(impersonated_user, nullptr);
  // A failed token fetch returns the manager's error, and no key is computed.
  KIV_ASSIGN_OR_RETURN(internal::auth::Token token, auth.Manager->GetAuthToken(ctx));
  return cache.ComputeKey(impersonated_user, &token);
}

}  // namespace orvane
