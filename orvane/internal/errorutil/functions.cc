/*
 * Classifies, combines and fills in the client's errors. Every kind test is a dynamic_cast or an
 * equality check on the error's own object, so nothing wrapped inside an error is ever examined.
 * WrapError tries its rules in a fixed order and returns the first match's conversion.
 * CombinedError chains two errors so that only the earlier stays reachable. PolyfillGqlError
 * rewrites a server error in place.
 */
#include "orvane/internal/errorutil/functions.h"

#include "libs/base/context.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::errorutil {

namespace {

template <typename T>
bool IsKind(const base::Error& err) {
  // A subclass of T also matches; an error wrapped inside another never does.
  return dynamic_cast<const T*>(err.get()) != nullptr;
}

// The combination of two errors: its text names both, it unwraps to the earlier one.
class CombinedError : public base::ErrorObject {
 public:
  CombinedError(base::Error first, base::Error second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override {
    // The second error's text comes first: combining a then b gives "error b occurred after
    // previous error a".
    return "error " + second_.Message() + " occurred after previous error " + first_.Message();
  }
  // Only the earlier error is reachable through the chain, so a search finds first_ but never
  // second_.
  base::Error Unwrap() const override { return first_; }

 private:
  base::Error first_;
  base::Error second_;
};

}  // namespace

base::Error WrapError(const base::Error& err) {
  if (!err) return err;
  // EndOfStream is matched by equality with the shared error, the other transport failures by
  // their dynamic type; all become a ConnectivityError holding the input itself.
  if (err == EndOfStream() || IsKind<ConnectionReadTimeout>(err) ||
      IsKind<ConnectionWriteTimeout>(err) || IsKind<CommitFailedDeadError>(err) ||
      IsKind<TlsError>(err) || IsKind<PoolOutOfServers>(err) || IsKind<PoolFull>(err) ||
      IsKind<PoolTimeout>(err) || IsKind<ReadRoutingTableError>(err)) {
    return base::Make<ConnectivityError>(err);
  }
  if (IsKind<PoolClosed>(err)) return base::Make<UsageError>(err.Message());
  // Only this exact code is converted; the new error holds the same server object, so base::As
  // still finds it. Other server errors fall through and return unchanged unless a later rule
  // matches them.
  if (auto server = std::dynamic_pointer_cast<const db::OrvaneError>(err.shared());
      server && server->Code == "Orv.ClientError.Security.TokenExpired") {
    return base::Make<TokenExpiredError>(std::move(server));
  }
  if (IsKind<db::FeatureNotSupportedError>(err)) {
    return base::Make<UsageError>("feature not supported: " + err.Message());
  }
  if (IsKind<db::UnsupportedTypeError>(err)) return base::Make<UsageError>(err.Message());
  // A NetError is wrapped whatever its Timeout answer. Only the deadline error itself is wrapped,
  // so Canceled and a wrapped deadline return unchanged.
  if (IsKind<NetError>(err) || err == base::DeadlineExceeded()) {
    return base::Make<ConnectivityError>(err);
  }
  // The whole text must match: "invalid transaction handle!" is returned unchanged.
  if (err.Message() == "invalid transaction handle") {
    return base::Make<UsageError>("invalid transaction handle");
  }
  return err;
}

base::Error CombineErrors(const base::Error& err1, const base::Error& err2) {
  if (err1 && err2) return base::Make<CombinedError>(err1, err2);
  // With at most one present, that one is returned as it is, or an absent error when neither is.
  return err2 ? err2 : err1;
}

base::Error CombineAllErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return base::Error();
  base::Error result = errs.front();
  // Absent entries drop out: {a, b, none, c} folds to Combined(Combined(a, b), c), whose chain
  // still reaches a.
  for (size_t i = 1; i < errs.size(); ++i) result = CombineErrors(result, errs[i]);
  return result;
}

bool IsFatalDuringDiscovery(const base::Error& err) {
  if (!err) return false;
  if (IsKind<db::FeatureNotSupportedError>(err)) return true;
  // A server error is decided here alone and never reaches the context checks below. Every
  // Security code is fatal except AuthorizationExpired, and unlisted codes are not fatal.
  if (const auto* server = dynamic_cast<const db::OrvaneError*>(err.get())) {
    const std::string& code = server->Code;
    return code == "Orv.ClientError.Database.DatabaseNotFound" ||
           code == "Orv.ClientError.Transaction.InvalidBookmark" ||
           code == "Orv.ClientError.Transaction.InvalidBookmarkMixture" ||
           code == "Orv.ClientError.Statement.TypeError" ||
           code == "Orv.ClientError.Statement.ArgumentError" ||
           code == "Orv.ClientError.Request.Invalid" ||
           (code.starts_with("Orv.ClientError.Security.") &&
            code != "Orv.ClientError.Security.AuthorizationExpired");
  }
  // Only equality with the context errors themselves counts: a wrapped deadline, or a new error
  // with the same text, is not fatal.
  return err == base::DeadlineExceeded() || err == base::Canceled();
}

bool IsTimeoutError(const base::Error& err) {
  if (!err) return false;
  if (err == base::DeadlineExceeded()) return true;
  const auto* reporter = dynamic_cast<const TimeoutReporter*>(err.get());
  // NetError derives from TimeoutReporter, so socket errors answer here too; a reporter that
  // answers false is not a time-out.
  return reporter != nullptr && reporter->Timeout();
}

void PolyfillGqlError(db::OrvaneError& err) {
  if (err.Code.empty()) err.Code = "Orv.DatabaseError.General.UnknownError";
  if (err.Msg.empty()) err.Msg = "An unknown error occurred";
  if (err.GqlStatus.empty()) err.GqlStatus = "50N42";
  if (err.GqlStatusDescription.empty()) {
    // Msg is filled before this, so an error that arrived without a message gets a description
    // ending in "An unknown error occurred".
    err.GqlStatusDescription = "error: general processing exception - unexpected error. " + err.Msg;
  }
  if (!err.GqlDiagnosticRecord) err.GqlDiagnosticRecord.emplace();
  dbtype::Map& record = *err.GqlDiagnosticRecord;
  // try_emplace adds a default only for a missing key, keeping any value the server sent.
  record.try_emplace("OPERATION", "");
  record.try_emplace("OPERATION_CODE", "0");
  record.try_emplace("CURRENT_SCHEMA", "/");
  // Both classifications are reset on every call and rebuilt from the record, so an earlier raw
  // value does not survive a record without a string classification.
  err.GqlRawClassification.clear();
  err.GqlClassification = std::string(db::kUnknownError);
  auto it = record.find("_classification");
  if (it == record.end()) return;
  const std::string* raw = it->second.Get<std::string>();
  // A value that is not a string, such as 42, leaves the raw classification empty and the
  // classification unknown.
  if (raw == nullptr) return;
  err.GqlRawClassification = *raw;
  // Only the three exact values are copied; another string, such as "transient_error", is kept as
  // the raw value only.
  if (*raw == db::kClientError || *raw == db::kDatabaseError || *raw == db::kTransientError) {
    err.GqlClassification = *raw;
  }
}

}  // namespace orvane::errorutil
