// ComputeCacheKey: the home-database cache key of a session, from its impersonated user and, when
// the session has credentials of its own, their current token.
//
// Thread safety: as the token manager's GetAuthToken; the cache's ComputeKey is pure.
#pragma once

#include <string>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/homedb/cache.h"

namespace orvane {

// A session on the driver's token manager computes its key without a token; one with its own
// credentials asks their manager for the token (even when an impersonated user decides the key)
// and fails with the manager's error.
base::Result<std::string> ComputeCacheKey(const base::Context& ctx,
                                          const internal::db::ReAuthToken& auth,
                                          const homedb::Cache& cache,
                                          const std::string& impersonated_user);

}  // namespace orvane
