/*
 * Builds the statement errors graphd returns, each a base::Error wrapping a StatementError that
 * holds a dotted status code, a five-character GQL status and the caller's message. Each public
 * maker pairs one fixed code with one fixed GQL status and moves the message in, so callers pick
 * an error only by which maker they call. classification() reads the second dotted part of the
 * stored code back out for layers that branch on it.
 */
#include "graphd/errors.h"

#include <utility>

namespace graphd {

// Returns the text between the first and second dots, or "" when the code has no dot. For
// "Orv.ClientError.Statement.SyntaxError" the first dot is at 3 and the second at 15, so substr(4,
// 11) gives "ClientError".
std::string StatementError::classification() const {
  size_t first = code_.find('.');
  if (first == std::string::npos) return "";
  size_t second = code_.find('.', first + 1);
  // With only one dot, npos as the length takes the rest of the string, so "a.b" gives "b".
  return code_.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

namespace {
// The single place where a code, a GQL status and a message are combined into a StatementError.
base::Error Make(const char* code, const char* gql, std::string message) {
  return base::Make<StatementError>(code, gql, std::move(message));
}
}  // namespace

base::Error SyntaxError(std::string m) {
  return Make("Orv.ClientError.Statement.SyntaxError", "42001", std::move(m));
}
base::Error NotSupported(std::string m) {
  return Make("Orv.ClientError.Statement.NotSupported", "42N00", std::move(m));
}
base::Error SemanticError(std::string m) {
  return Make("Orv.ClientError.Statement.SemanticError", "42N62", std::move(m));
}
base::Error TypeError(std::string m) {
  return Make("Orv.ClientError.Statement.TypeError", "22G03", std::move(m));
}
base::Error ArgumentError(std::string m) {
  return Make("Orv.ClientError.Statement.ArgumentError", "22N01", std::move(m));
}
base::Error ParameterMissing(std::string m) {
  return Make("Orv.ClientError.Statement.ParameterMissing", "42N51", std::move(m));
}
base::Error ConstraintViolation(std::string m) {
  return Make("Orv.ClientError.Schema.ConstraintValidationFailed", "22N79", std::move(m));
}
base::Error SchemaError(std::string m) {
  return Make("Orv.ClientError.Schema.EquivalentSchemaRuleAlreadyExists", "22N71", std::move(m));
}
base::Error DatabaseNotFound(std::string m) {
  return Make("Orv.ClientError.Database.DatabaseNotFound", "22N51", std::move(m));
}
base::Error DatabaseExists(std::string m) {
  return Make("Orv.ClientError.Database.ExistingDatabaseFound", "42N11", std::move(m));
}
// Uses the same status code as ConstraintViolation, so only the GQL status tells the two kinds
// apart.
base::Error DeleteConnected(std::string m) {
  return Make("Orv.ClientError.Schema.ConstraintValidationFailed", "22N31", std::move(m));
}
base::Error Forbidden(std::string m) {
  return Make("Orv.ClientError.Security.Forbidden", "42NFF", std::move(m));
}
base::Error LockTimeout(std::string m) {
  return Make("Orv.TransientError.Transaction.LockAcquisitionTimeout", "50N05", std::move(m));
}
base::Error Terminated(std::string m) {
  return Make("Orv.TransientError.Transaction.Terminated", "25N03", std::move(m));
}
base::Error TransactionTimedOut(std::string m) {
  return Make("Orv.ClientError.Transaction.TransactionTimedOut", "25N11", std::move(m));
}
base::Error OutOfMemory(std::string m) {
  return Make("Orv.TransientError.General.MemoryPoolOutOfMemoryError", "51N44", std::move(m));
}
base::Error StorageError(std::string m) {
  return Make("Orv.DatabaseError.General.UnknownError", "50N42", std::move(m));
}

}  // namespace graphd
