// The error kinds of the client's public surface: OrvaneError, the failure a database server
// reports, and FeatureNotSupportedError, UnsupportedTypeError and ProtocolError.
//
// An OrvaneError carries the server's dotted status code ("Orv.ClientError.Security.Unauthorized":
// prefix, classification, category, title), its message, the GQL status fields and the chain of
// causes the server reported (GqlCause). The protocol layer fills it from a failure message, then
// fills what the server left out (PolyfillGqlError) and parses the code (Parse), all before the
// error is shared; from then on it is read only, except for MarkRetriable.
//
// Parse runs once: it rewrites the two transaction codes that the server misclassifies as transient
// ("Orv.TransientError.Transaction.Terminated" and "...LockClientStopped" become ClientError codes)
// and splits the code into its parts. Classification, Category, Title, IsRetriable and
// IsRetriableTransient parse first when nothing has yet.
//
// OrvaneError does not unwrap: its causes are reached through GqlCause only.
//
// Thread safety: a shared OrvaneError may be read from any thread. MarkRetriable is atomic and seen
// by every holder; a first Parse on one thread while another reads Code directly is a race, so the
// creator parses before sharing (the protocol layer does).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "orvane/dbtype/value.h"

namespace orvane::db {

// The GQL classification of a server error: one of the four texts below.
using ErrorClassification = std::string;
inline constexpr std::string_view kClientError = "CLIENT_ERROR";
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
inline constexpr std::string_view kTransientError = "TRANSIENT_ERROR";
inline constexpr std::string_view kUnknownError = "UNKNOWN";

class OrvaneError : public base::ErrorObject {
 public:
  OrvaneError() = default;
  OrvaneError(std::string code, std::string msg) : Code(std::move(code)), Msg(std::move(msg)) {}
  OrvaneError(const OrvaneError&) = delete;
  OrvaneError& operator=(const OrvaneError&) = delete;

  // The status code; Parse may rewrite it once (hence mutable).
  mutable std::string Code;
  std::string Msg;
  std::string GqlStatus;             // five characters, as "50N42"
  std::string GqlStatusDescription;  //
  ErrorClassification GqlClassification;
  std::string GqlRawClassification;  // "_classification" of the record when it is a text
  std::optional<dbtype::Map> GqlDiagnosticRecord;
  std::shared_ptr<OrvaneError> GqlCause;  // the next error of the server's chain, or null

  // "OrvaneError: CODE (MSG)".
  std::string Message() const override;

  // The second, third and fourth part of a four-part code; empty otherwise. Parse first.
  std::string Classification() const;
  std::string Category() const;
  std::string Title() const;

  // Whether this error or one reached through GqlCause has exactly this GQL status; the first such.
  bool ContainsGqlStatus(std::string_view gql_status) const;
  const OrvaneError* FindByGqlStatus(std::string_view gql_status) const;

  bool HasSecurityCode() const;         // the code begins with "Orv.ClientError.Security."
  bool IsAuthenticationFailed() const;  // "Orv.ClientError.Security.Unauthorized"
  // Marked retriable, or transient after the parse, or one of the cluster and authorization-expiry
  // codes.
  bool IsRetriable() const;
  bool IsRetriableCluster() const;    // NotALeader, ForbiddenOnReadOnlyDatabase (no parse)
  bool IsRetriableTransient() const;  // parses; the classification is "TransientError"
  // Marks the error retriable for every holder.
  void MarkRetriable() const { retriable_.store(true, std::memory_order_release); }

  // Rewrites the misclassified transaction codes and splits the code into its parts; only the
  // first call does anything.
  void Parse() const;

 private:
  void Reclassify() const;

  mutable std::once_flag parsed_;
  mutable std::string classification_;
  mutable std::string category_;
  mutable std::string title_;
  mutable std::atomic<bool> retriable_{false};
};

class FeatureNotSupportedError : public base::ErrorObject {
 public:
  FeatureNotSupportedError(std::string server, std::string feature, std::string reason)
      : Server(std::move(server)), Feature(std::move(feature)), Reason(std::move(reason)) {}
  std::string Server;
  std::string Feature;
  std::string Reason;
  // "Server %s does not support: %s (%s)".
  std::string Message() const override;
};

class UnsupportedTypeError : public base::ErrorObject {
 public:
  explicit UnsupportedTypeError(std::string type) : Type(std::move(type)) {}
  std::string Type;  // the name of the rejected value's type
  // "Usage of type '%s' is not supported".
  std::string Message() const override;
};

class ProtocolError : public base::ErrorObject {
 public:
  ProtocolError(std::string message_type, std::string field, std::string err)
      : MessageType(std::move(message_type)), Field(std::move(field)), Err(std::move(err)) {}
  std::string MessageType;
  std::string Field;
  std::string Err;
  // "ProtocolError: %s", "ProtocolError: message %s could not be hydrated: %s" or
  // "ProtocolError: field %s of message %s could not be hydrated: %s".
  std::string Message() const override;
};

}  // namespace orvane::db
