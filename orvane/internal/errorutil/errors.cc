/*
 * Produces the texts of the client-side error kinds and the one shared end-of-stream error. Two
 * local helpers serve several kinds: DeadlineText prints a context's deadline as a local date and
 * time or "N/A", and ServerList joins addresses inside one pair of brackets. ErrorText prints
 * "<nil>" wherever an inner error is absent.
 */
#include "orvane/internal/errorutil/errors.h"

#include "libs/base/duration.h"
#include "orvane/dbtype/datetime.h"

namespace orvane::errorutil {

namespace {

// The caller's deadline as a date and time text in the local zone, or "N/A".
std::string DeadlineText(const base::Context& ctx) {
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return "N/A";
  // The deadline is a base::Clock time point, so the time left until it is added to the system
  // clock's current time to get a wall-clock instant the date type can print; a deadline one hour
  // ahead prints as about now plus one hour.
  auto wall = std::chrono::system_clock::now() + (*deadline - base::Clock::now());
  return dbtype::DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall),
                          dbtype::Zone::Local())
      .String();
}

// The addresses separated by single spaces inside a pair of brackets.
std::string ServerList(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    // A space goes before every address except the first: {"a:1", "b:2"} gives "[a:1 b:2]" and an
    // empty list gives "[]".
    if (i > 0) out.push_back(' ');
    out += servers[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace

const base::Error& EndOfStream() {
  // A function-local static is made once, so every call returns the same error object.
  static const base::Error eof = base::New("EOF");
  return eof;
}

std::string ErrorText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

std::string ConnectivityError::Message() const { return "ConnectivityError: " + ErrorText(Inner); }

// Code and Msg are declared before cause_, so they are initialised from cause before it is moved
// into cause_; cause must not be null.
TokenExpiredError::TokenExpiredError(std::shared_ptr<const db::OrvaneError> cause)
    : Code(cause->Code), Msg(cause->Msg), cause_(std::move(cause)) {}

std::string TokenExpiredError::Message() const {
  return "TokenExpiredError: " + Code + " (" + Msg + ")";
}

std::string ConnectionReadTimeout::Message() const {
  // FormatDuration prints 90 seconds as "1m30s" and the -1 no-hint value as "-1ns".
  return "Timeout while reading from connection [server-side timeout hint: " +
         base::FormatDuration(ReadTimeout) +
         ", user-provided context deadline: " + DeadlineText(UserContext) + "]: " + ErrorText(Err);
}

std::string ConnectionWriteTimeout::Message() const {
  return "Timeout while writing to connection [user-provided context deadline: " +
         DeadlineText(UserContext) + "]: " + ErrorText(Err);
}

std::string ConnectionReadCanceled::Message() const {
  return "Reading from connection has been canceled: " + ErrorText(Err);
}

std::string ConnectionWriteCanceled::Message() const {
  return "Writing to connection has been canceled: " + ErrorText(Err);
}

std::string PoolTimeout::Message() const {
  // ServerList adds its own brackets inside the literal ones, so the text reads "[[a:1 b:2]]".
  return "Timeout while waiting for connection to any of [" + ServerList(Servers) +
         "]: " + ErrorText(Err);
}

std::string PoolFull::Message() const {
  return "No idle connections on any of [" + ServerList(Servers) + "]";
}

std::string CommitFailedDeadError::Message() const {
  return "Connection lost during commit: " + ErrorText(Inner);
}

std::string TransactionExecutionLimit::Message() const {
  return "TransactionExecutionLimit: " + Cause + " after " + std::to_string(Errors.size()) +
         " attempts, last error: " + ErrorText(Errors.empty() ? base::Error() : Errors.back());
}

std::string ReadRoutingTableError::Message() const {
  // The no-router text needs both an absent error and an empty server; a named server without an
  // error still takes the second form and ends in "<nil>".
  if (!Err && Server.empty()) return "Unable to retrieve routing table, no router provided";
  return "Unable to retrieve routing table from " + Server + ": " + ErrorText(Err);
}

std::string TlsError::Message() const { return ErrorText(Inner); }

}  // namespace orvane::errorutil
