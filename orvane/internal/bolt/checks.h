// The version checks that every connection class makes before it sends a request that the
// negotiated protocol version may not support: notification filters need 5.2, credentials given
// per session need 5.1. Both refuse with a FeatureNotSupportedError naming the connection's
// server, and send nothing.
//
// Pure functions; any thread.
#pragma once

#include "libs/base/error.h"
#include "orvane/internal/db/connection.h"
#include "orvane/internal/db/records.h"

namespace orvane::bolt {

base::Error checkNotificationFiltering(const internal::db::NotificationConfig& config,
                                       const internal::db::Connection& conn);
base::Error checkReAuth(const internal::db::ReAuthToken& auth,
                        const internal::db::Connection& conn);

}  // namespace orvane::bolt
