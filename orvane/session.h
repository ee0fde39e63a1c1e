// Session: a short-lived context in which one caller runs a sequence of transactions against one
// database; SessionConfig, what a session is opened with; and ErroredSession, the session a closed
// driver hands out, whose every operation fails with the error it holds.
//
// Only the driver makes sessions (Driver::NewSession); MakeSession is what it calls.
//
// Thread safety: a session is used by one caller at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/auth/auth.h"
#include "orvane/bookmark_manager.h"
#include "orvane/config/config.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/records.h"
#include "orvane/internal/db/router.h"
#include "orvane/internal/homedb/cache.h"
#include "orvane/log/log.h"
#include "orvane/notifications/notifications.h"
#include "orvane/result_summary.h"

namespace orvane {

using AccessMode = int;
inline constexpr AccessMode AccessModeWrite = 0;
inline constexpr AccessMode AccessModeRead = 1;

// Records per pull batch: the driver's setting, or all at once.
inline constexpr int FetchDefault = 0;
inline constexpr int FetchAll = -1;

// The zero value of every field is its default.
struct SessionConfig {
  orvane::AccessMode AccessMode = AccessModeWrite;
  std::vector<std::string> Bookmarks;  // empty texts are dropped
  std::string DatabaseName;            // empty: the user's home database
  int FetchSize = FetchDefault;
  std::shared_ptr<log::BoltLogger> BoltLogger;
  std::string ImpersonatedUser;
  std::shared_ptr<orvane::BookmarkManager> BookmarkManager;
  notifications::NotificationMinimumSeverityLevel NotificationsMinSeverity;
  notifications::NotificationDisabledCategories NotificationsDisabledCategories;
  notifications::NotificationDisabledClassifications NotificationsDisabledClassifications;
  // This session's own credentials instead of the driver's token manager.
  std::optional<auth::Token> Auth;
};

class Session {
 public:
  virtual ~Session() = default;

  virtual base::Error Close(const base::Context& ctx) = 0;
  // The session's own bookmarks.
  virtual std::vector<std::string> LastBookmarks() = 0;

  // For the driver: the address, agent and protocol version of a reader of the session's
  // database.
  virtual base::Result<ServerInfo> GetServerInfo(const base::Context& ctx) = 0;
  // For the driver: borrows a reader connection (logging it in again when the session was opened
  // for an authentication check) and gives it back.
  virtual base::Error VerifyAuthentication(const base::Context& ctx) = 0;
};

class ErroredSession final : public Session {
 public:
  explicit ErroredSession(base::Error err) : err_(std::move(err)) {}

  base::Error Close(const base::Context&) override { return err_; }
  std::vector<std::string> LastBookmarks() override { return {}; }
  base::Result<ServerInfo> GetServerInfo(const base::Context&) override { return err_; }
  base::Error VerifyAuthentication(const base::Context&) override { return err_; }

 private:
  const base::Error err_;
};

// A new session over the driver's configuration, router, pool and cache. Called by the driver
// under its lock.
std::shared_ptr<Session> MakeSession(const base::Context& ctx,
                                     std::shared_ptr<const config::Config> driver_config,
                                     std::shared_ptr<internal::db::SessionRouter> router,
                                     std::shared_ptr<internal::db::SessionPool> pool,
                                     std::shared_ptr<homedb::Cache> cache,
                                     internal::db::ReAuthToken auth, SessionConfig config,
                                     std::shared_ptr<log::Logger> logger);

}  // namespace orvane
