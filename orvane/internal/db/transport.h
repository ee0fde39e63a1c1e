// Transport: the three constructors the driver builds its transport from (pool, routing-table
// router, connector). DefaultTransport names the real ones; tests give the driver their own.
//
// Thread safety: plain values.
#pragma once

#include <functional>

#include "orvane/internal/db/connector.h"
#include "orvane/internal/db/pool.h"
#include "orvane/internal/db/router.h"

namespace orvane::internal::db {

struct Transport {
  std::function<decltype(db::NewPool)> NewPool;
  std::function<decltype(db::NewRouter)> NewRouter;
  std::function<decltype(db::NewConnectFunc)> NewConnectFunc;
};

// Links against orvane/internal/pool, router and connector.
inline Transport DefaultTransport() {
  return Transport{&db::NewPool, &db::NewRouter, &db::NewConnectFunc};
}

}  // namespace orvane::internal::db
