// DirectRouter: the router of a fixed-address driver (the bolt URI schemes). Every database is
// served by the one address; there is nothing to fetch or invalidate, and the home database is left
// for the server to pick (the empty name).
//
// Thread safety: immutable; any thread.
#pragma once

#include <string>
#include <vector>

#include "orvane/internal/db/router.h"

namespace orvane {

class DirectRouter : public internal::db::SessionRouter {
 public:
  explicit DirectRouter(std::string address) : servers_{std::move(address)} {}

  void CleanUp() override {}
  base::Result<std::string> GetNameOfDefaultDatabase(const base::Context&,
                                                     const std::vector<std::string>&,
                                                     const std::string&,
                                                     const internal::db::ReAuthToken&,
                                                     std::shared_ptr<log::BoltLogger>) override {
    return std::string();
  }
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context&, internal::db::BookmarksSupplier, const internal::db::DatabaseSelection&,
      const internal::db::ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      internal::db::DatabaseNameCallback) override {
    return servers_;
  }
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context&, internal::db::BookmarksSupplier, const internal::db::DatabaseSelection&,
      const internal::db::ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      internal::db::DatabaseNameCallback) override {
    return servers_;
  }
  void Invalidate(const std::string&) override {}
  void InvalidateReader(const std::string&, const std::string&) override {}
  void InvalidateServer(const std::string&) override {}
  void InvalidateWriter(const std::string&, const std::string&) override {}
  std::vector<std::string> Readers(const std::string&) override { return servers_; }
  std::vector<std::string> Writers(const std::string&) override { return servers_; }
  const std::vector<std::string>* FixedServers() const override { return &servers_; }

 private:
  const std::vector<std::string> servers_;  // the one address
};

}  // namespace orvane
