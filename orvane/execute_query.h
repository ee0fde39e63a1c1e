// The one-call helpers over drivers and sessions:
//
// - ExecuteQuery runs one query in a retried managed transaction of a session of its own and turns
//   the whole result into one value with a result transformer (EagerResultTransformer keeps every
//   record). Settings change its ExecuteQueryConfiguration; ExecuteQueryWithDatabase names the
//   database.
// - GetRecordValue reads one column of a record as a value of exactly the wanted type.
// - ExecuteWrite runs a typed work function in a managed write transaction of a given session.
//
// Thread safety: ExecuteQuery may be called from several threads on one driver at once (each call
// has its own session); GetRecordValue only reads the record.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/format.h"
#include "libs/base/result.h"
#include "orvane/auth/auth.h"
#include "orvane/bookmark_manager.h"
#include "orvane/db/record.h"
#include "orvane/dbtype/value.h"
#include "orvane/driver.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"
#include "orvane/log/log.h"
#include "orvane/result_transformer.h"
#include "orvane/session.h"

namespace orvane {

// Which managed transaction ExecuteQuery runs.
using RoutingControl = int;
inline constexpr RoutingControl Write = 0;
inline constexpr RoutingControl Read = 1;

struct ExecuteQueryConfiguration {
  RoutingControl Routing = Write;
  std::string ImpersonatedUser;
  std::string Database;  // empty: the user's home database
  // The driver's ExecuteQueryBookmarkManager unless a setting changes it; null means none.
  std::shared_ptr<orvane::BookmarkManager> BookmarkManager;
  std::shared_ptr<log::BoltLogger> BoltLogger;
  std::vector<TransactionConfigurer> TransactionConfigurers;
  std::optional<auth::Token> Auth;

  // A session's managed-transaction call, applied to the session: (session.*api)(...).
  using TxFunctionApi =
      base::Result<std::any> (Session::*)(const base::Context&, const ManagedTransactionWork&,
                                          const std::vector<TransactionConfigurer>&);
  // The managed-transaction call for Routing, or the error for another value.
  base::Result<TxFunctionApi> selectTxFunctionApi() const;
};

// Changes an ExecuteQueryConfiguration; applied in order after the defaults.
using ExecuteQueryConfigurationOption = std::function<void(ExecuteQueryConfiguration&)>;

ExecuteQueryConfigurationOption ExecuteQueryWithDatabase(std::string database);

// Makes a new transformer for each attempt; may return null (the attempt then fails).
template <typename T>
using ResultTransformerFactory = std::function<std::unique_ptr<ResultTransformer<T>>()>;

// The session configuration of a one-call query. The settings only the session uses (database,
// impersonated user, bookmark manager, Bolt logger, credentials) move out of `config`; routing
// and transaction settings stay.
SessionConfig executeQuerySessionConfig(ExecuteQueryConfiguration& config);
// The session of one one-call query, opened with executeQuerySessionConfig(config). It must not
// outlive the call, which holds the driver meanwhile.
std::shared_ptr<Session> executeQuerySession(const base::Context& ctx, Driver& driver,
                                             ExecuteQueryConfiguration& config);

template <typename T>
base::Result<T> ExecuteQuery(const base::Context& ctx, const std::shared_ptr<Driver>& driver,
                             const std::string& query, const dbtype::Map& parameters,
                             const ResultTransformerFactory<T>& newResultTransformer,
                             const std::vector<ExecuteQueryConfigurationOption>& settings = {}) {
  if (!driver) {
    return base::Make<errorutil::UsageError>("nil is not a valid Driver argument.");
  }
  if (!newResultTransformer) {
    return base::Make<errorutil::UsageError>(
        "nil is not a valid ResultTransformer function argument. Consider passing "
        "EagerResultTransformer or a function that returns an instance of your own "
        "ResultTransformer implementation");
  }
  ExecuteQueryConfiguration config;
  config.BookmarkManager = driver->ExecuteQueryBookmarkManager();
  for (const ExecuteQueryConfigurationOption& setting : settings) setting(config);
  std::shared_ptr<Session> session = executeQuerySession(ctx, *driver, config);

  // One attempt; every attempt gets a new transformer, so records of a failed one never reach
  // the value returned. The work reaches the call's arguments through one reference, so that the
  // function holding it needs no allocation, and leaves its value in `value` rather than in the
  // std::any it returns, which would need an allocation of its own for a value this large. The
  // call succeeds only after an attempt whose work succeeded, and no attempt follows it.
  std::optional<T> value;
  struct Arguments {
    const base::Context& ctx;
    const std::string& query;
    const dbtype::Map& parameters;
    const ResultTransformerFactory<T>& newResultTransformer;
    std::optional<T>& value;
  } args{ctx, query, parameters, newResultTransformer, value};
  ManagedTransactionWork work = [&args](ManagedTransaction& tx) -> base::Result<std::any> {
    // The eager transformer fails neither in Accept nor in Complete: once the query has been
    // read nothing stops the commit, so the commit leaves with the query (one exchange with the
    // server), and the whole result goes straight into the value, with no transformer between.
    // The client's own factory of it is recognised and not called.
    bool eager = false;
    if constexpr (std::is_same_v<T, EagerResult>) {
      using Factory = std::unique_ptr<ResultTransformer<EagerResult>> (*)();
      const Factory* f = args.newResultTransformer.template target<Factory>();
      eager = f != nullptr && *f == &EagerResultTransformer;
    }
    std::unique_ptr<ResultTransformer<T>> transformer;
    if (!eager) {
      transformer = args.newResultTransformer();
      if (!transformer) {
        return base::Make<errorutil::UsageError>(
            "expected the result transformer function to return a valid ResultTransformer "
            "instance, but got nil");
      }
      if constexpr (std::is_same_v<T, EagerResult>) {
        eager = dynamic_cast<eagerResultTransformer*>(transformer.get()) != nullptr;
      }
    }
    if constexpr (std::is_same_v<T, EagerResult>) {
      if (eager) {
        KIV_ASSIGN_OR_RETURN(args.value, RunThenCommit(tx, args.ctx, args.query, args.parameters));
        return std::any();
      }
    }
    KIV_ASSIGN_OR_RETURN(std::shared_ptr<Result> result,
                         tx.Run(args.ctx, args.query, args.parameters));
    while (result->Next(args.ctx)) KIV_RETURN_IF_ERROR(transformer->Accept(*result->Record()));
    KIV_RETURN_IF_ERROR(result->Err());
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> keys, result->Keys());
    KIV_ASSIGN_OR_RETURN(ResultSummary summary, result->Consume(args.ctx));
    KIV_ASSIGN_OR_RETURN(args.value, transformer->Complete(keys, summary));
    return std::any();
  };
  base::Result<ExecuteQueryConfiguration::TxFunctionApi> api = config.selectTxFunctionApi();
  base::Result<std::any> ran = api.ok()
                                   ? ((*session).*(*api))(ctx, work, config.TransactionConfigurers)
                                   : base::Result<std::any>(api.error());
  // Every way out closes the session; its error comes after the operation's.
  base::Error err = errorutil::CombineErrors(ran.error(), session->Close(ctx));
  if (err) return err;
  if (!value) return base::New("the managed transaction succeeded without a value");
  return std::move(*value);
}

// A column read as exactly the wanted type: the value, whether the stored value was null, and the
// error ("record value %s not found", "expected value to have type %T but found type %T").
template <typename T>
struct RecordValue {
  T Value{};
  bool IsNil = false;
  base::Error Err;
};

template <typename T>
RecordValue<T> GetRecordValue(const db::Record& record, std::string_view key) {
  auto [value, found] = record.Get(key);
  if (!found) return {T{}, false, base::Errorf("record value %s not found", std::string(key))};
  if (value.is_null()) return {T{}, true, base::Error()};
  if (const T* typed = value.template Get<T>()) return {*typed, false, base::Error()};
  return {T{}, false,
          base::Errorf("expected value to have type %s but found type %s",
                       std::string(dbtype::KindName(dbtype::Value(T{}).kind())),
                       std::string(dbtype::KindName(value.kind())))};
}

// A work function that yields a T.
template <typename T>
using ManagedTransactionWorkT = std::function<base::Result<T>(ManagedTransaction& tx)>;

template <typename T>
base::Result<T> ExecuteWrite(const base::Context& ctx, const std::shared_ptr<Session>& session,
                             const ManagedTransactionWorkT<T>& work,
                             const std::vector<TransactionConfigurer>& configurers = {}) {
  ManagedTransactionWork adapter = [&work](ManagedTransaction& tx) -> base::Result<std::any> {
    KIV_ASSIGN_OR_RETURN(T value, work(tx));
    return std::any(std::move(value));
  };
  KIV_ASSIGN_OR_RETURN(std::any value, session->ExecuteWrite(ctx, adapter, configurers));
  return std::any_cast<T>(std::move(value));
}

}  // namespace orvane
