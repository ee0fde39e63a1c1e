// Statement errors of graphd: a status code in the "Orv.<Classification>.<Category>.<Title>"
// form, a five-character GQL status and a message, carried as a base::Error.
//
// Every failure a statement can meet is one of these, so the Bolt and HTTP layers can send its
// code and GQL status unchanged. Find it in an error chain with base::As<graphd::StatementError>.
//
// Thread safety: immutable; any thread.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace graphd {

class StatementError : public base::ErrorObject {
 public:
  StatementError(std::string code, std::string gql_status, std::string message)
      : code_(std::move(code)), gql_status_(std::move(gql_status)), message_(std::move(message)) {}

  std::string Message() const override { return message_; }
  const std::string& code() const { return code_; }
  const std::string& gql_status() const { return gql_status_; }
  // "ClientError", "TransientError" or "DatabaseError": the second part of the code.
  std::string classification() const;

 private:
  std::string code_;
  std::string gql_status_;
  std::string message_;
};

// The errors graphd raises, one maker per kind.
base::Error SyntaxError(std::string message);          // malformed statement text
base::Error NotSupported(std::string message);         // valid Cypher outside graphd's subset
base::Error SemanticError(std::string message);        // unknown variable, misplaced clause
base::Error TypeError(std::string message);            // a value of the wrong kind
base::Error ArgumentError(std::string message);        // a bad argument or parameter
base::Error ParameterMissing(std::string message);     // a $name not in the parameters
base::Error ConstraintViolation(std::string message);  // a uniqueness constraint broken
base::Error SchemaError(std::string message);          // index or constraint already there, or not
base::Error DatabaseNotFound(std::string message);
base::Error DatabaseExists(std::string message);
base::Error DeleteConnected(std::string message);   // DELETE of a node that has relationships
base::Error Forbidden(std::string message);         // the user may not write
base::Error LockTimeout(std::string message);       // a transient lock wait failure
base::Error Terminated(std::string message);        // transient: the statement was stopped
base::Error TransactionTimedOut(std::string message);  // rolled back at its time-out
base::Error OutOfMemory(std::string message);       // transient: over the statement's budget
base::Error StorageError(std::string message);      // the log could not be written

}  // namespace graphd
