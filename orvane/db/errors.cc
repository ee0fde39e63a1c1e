/*
 * Implements the OrvaneError queries over its dotted status code, and the message texts of the
 * other error kinds. Parse is the single lazy step behind Classification, Category, Title and
 * IsRetriableTransient: it rewrites the two misclassified codes once, then splits Code and caches
 * the parts. HasSecurityCode, IsAuthenticationFailed and IsRetriableCluster compare Code directly
 * without parsing, and FindByGqlStatus walks the GqlCause chain.
 */
#include "orvane/db/errors.h"

#include <vector>

namespace orvane::db {

namespace {

constexpr std::string_view kSecurityPrefix = "Orv.ClientError.Security.";

}  // namespace

std::string OrvaneError::Message() const { return "OrvaneError: " + Code + " (" + Msg + ")"; }

void OrvaneError::Reclassify() const {
  if (Code == "Orv.TransientError.Transaction.Terminated") {
    Code = "Orv.ClientError.Transaction.Terminated";
  } else if (Code == "Orv.TransientError.Transaction.LockClientStopped") {
    Code = "Orv.ClientError.Transaction.LockClientStopped";
  }
}

void OrvaneError::Parse() const {
  // call_once makes every later call return at once. Reclassify must run before the view of Code
  // is taken, because assigning Code could leave the view dangling and the parts would describe
  // the old code.
  std::call_once(parsed_, [this] {
    Reclassify();
    std::vector<std::string_view> parts;
    std::string_view rest = Code;
    for (;;) {
      size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // Only exactly four parts are kept, so "Orv..." yields four empty parts. Two or five parts
    // leave all three fields empty.
    if (parts.size() == 4) {
      classification_ = parts[1];
      category_ = parts[2];
      title_ = parts[3];
    }
  });
}

std::string OrvaneError::Classification() const {
  Parse();
  return classification_;
}

std::string OrvaneError::Category() const {
  Parse();
  return category_;
}

std::string OrvaneError::Title() const {
  Parse();
  return title_;
}

const OrvaneError* OrvaneError::FindByGqlStatus(std::string_view gql_status) const {
  // Checks this error first, then each cause in turn. An empty status matches the first error
  // whose GqlStatus is empty.
  for (const OrvaneError* e = this; e != nullptr; e = e->GqlCause.get()) {
    if (e->GqlStatus == gql_status) return e;
  }
  return nullptr;
}

bool OrvaneError::ContainsGqlStatus(std::string_view gql_status) const {
  return FindByGqlStatus(gql_status) != nullptr;
}

bool OrvaneError::HasSecurityCode() const { return Code.starts_with(kSecurityPrefix); }

bool OrvaneError::IsAuthenticationFailed() const {
  return Code == "Orv.ClientError.Security.Unauthorized";
}

bool OrvaneError::IsRetriable() const {
  // The flag is read first, so a marked error answers without parsing. The transient check parses,
  // so the rewritten transaction codes count as client errors here.
  if (retriable_.load(std::memory_order_acquire)) return true;
  if (IsRetriableTransient()) return true;
  return IsRetriableCluster() || Code == "Orv.ClientError.Security.AuthorizationExpired";
}

bool OrvaneError::IsRetriableCluster() const {
  return Code == "Orv.ClientError.Cluster.NotALeader" ||
         Code == "Orv.ClientError.General.ForbiddenOnReadOnlyDatabase";
}

bool OrvaneError::IsRetriableTransient() const {
  Parse();
  return classification_ == "TransientError";
}

std::string FeatureNotSupportedError::Message() const {
  return "Server " + Server + " does not support: " + Feature + " (" + Reason + ")";
}

std::string UnsupportedTypeError::Message() const {
  return "Usage of type '" + Type + "' is not supported";
}

std::string ProtocolError::Message() const {
  if (MessageType.empty()) return "ProtocolError: " + Err;
  if (Field.empty())
    return "ProtocolError: message " + MessageType + " could not be hydrated: " + Err;
  return "ProtocolError: field " + Field + " of message " + MessageType +
         " could not be hydrated: " + Err;
}

}  // namespace orvane::db
