// A Bolt 3, 4, 5 or 6 connection over an in-memory stream to a scripted server, for the
// connection tests: the test adds answers to `script` and looks at the requests the server
// decoded, the write calls, what the error listener was told and the log lines. Also the names
// and helpers those tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/internal/bolt/bolt3.h"
#include "orvane/internal/bolt/bolt5.h"
#include "orvane/internal/bolt/conn_state.h"
#include "orvane/internal/bolt/testing/fakes.h"
#include "orvane/internal/bolt/testing/memory_conn.h"
#include "orvane/internal/packstream/messages.h"
#include "orvane/log/testing/recording_logger.h"

namespace orvane::bolt {

using testing::Answer;
using testing::Fail;
using testing::Ok;
using testing::Rows;

inline const base::Context kBg = base::Background();

struct ConnFixture {
  explicit ConnFixture(int major = 5, testing::ServerOptions options = {}) {
    auto mem = std::make_unique<testing::MemoryConn>(std::move(options), &script);
    conn = mem.get();
    auto make = major == 6   ? &NewBolt6
                : major == 4 ? &NewBolt4
                : major == 3 ? &NewBolt3
                             : &NewBolt5;
    c = make("localhost:7687", std::move(mem), &listener, logger, nullptr);
  }

  base::Error Connect(int minor, internal::db::ReAuthToken auth = {},
                      internal::db::NotificationConfig notifications = {},
                      std::optional<internal::db::RoutingContext> routing = std::nullopt) {
    if (!auth.Manager) auth.Manager = tokens;
    return c->Connect(base::Background(), minor, auth, "kiv/1.0", routing, notifications);
  }
  // Connects and forgets the log-in's requests and writes.
  void Ready(int minor = 8) {
    ASSERT_FALSE(Connect(minor));
    Mark();
  }
  void Mark() {
    seen_requests = script.Requests().size();
    seen_writes = conn->writes.size();
  }
  // The requests and writes since the last Mark.
  std::vector<bolt::server::Request> Sent() const {
    auto all = script.Requests();
    return {all.begin() + static_cast<long>(seen_requests), all.end()};
  }
  std::vector<std::string> SentNames() const {
    std::vector<std::string> out;
    for (const auto& r : Sent()) out.emplace_back(r.Name());
    return out;
  }
  size_t Writes() const { return conn->writes.size() - seen_writes; }

  internal::db::DatabaseSelector& selector() {
    return dynamic_cast<internal::db::DatabaseSelector&>(*c);
  }

  testing::Script script;
  testing::MemoryConn* conn;
  testing::RecordingListener listener;
  std::shared_ptr<log::testing::RecordingLogger> logger =
      std::make_shared<log::testing::RecordingLogger>();
  std::shared_ptr<testing::FakeTokenManager> tokens =
      std::make_shared<testing::FakeTokenManager>(testing::BasicAuth("kiv", "secret"));
  std::shared_ptr<internal::db::Connection> c;
  size_t seen_requests = 0;
  size_t seen_writes = 0;
};

// Metadata of a RUN SUCCESS.
inline dbtype::Map RunMeta(int64_t qid = -1, std::vector<std::string> fields = {"n"}) {
  dbtype::List keys(fields.begin(), fields.end());
  dbtype::Map m{{"fields", keys}, {"t_first", int64_t{3}}};
  if (qid >= 0) m.emplace("qid", qid);
  return m;
}

inline std::vector<dbtype::List> Numbers(int64_t from, int64_t to) {
  std::vector<dbtype::List> rows;
  for (int64_t i = from; i <= to; ++i) rows.push_back({i});
  return rows;
}

inline dbtype::Map HasMore() { return {{"has_more", true}}; }

// Takes every record of a stream; the values of its first column, and the summary.
inline std::vector<int64_t> Drain(internal::db::Connection& c, const StreamHandle& s,
                                  std::shared_ptr<const db::Summary>* sum = nullptr) {
  std::vector<int64_t> out;
  for (;;) {
    NextResult n = c.Next(kBg, s);
    EXPECT_FALSE(n.Err) << n.Err.Message();
    if (n.Err || !n.Record) {
      if (sum) *sum = n.Summary;
      return out;
    }
    out.push_back(*n.Record->Values[0].Get<int64_t>());
  }
}

}  // namespace orvane::bolt
