// The client-side error kinds of the database client: usage, connectivity, expired token,
// connection read and write time-outs and cancellations, pool errors, lost commit, retry limit,
// routing table and TLS errors, and EndOfStream, the error a reader returns when the peer closed
// the connection.
//
// Each kind is a base::ErrorObject with public fields; make one with base::Make<Kind>(...). Only
// TokenExpiredError unwraps (to the server error it was made from); the others keep their inner
// errors out of a search of the chain. An absent error argument prints as "<nil>".
//
// Errors of the socket layer implement NetError (Timeout and Temporary), so that WrapError and
// IsTimeoutError recognise them without knowing the socket code.
//
// Thread safety: the errors are immutable once made.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "orvane/db/errors.h"

namespace orvane::errorutil {

// An error that answers whether it is a time-out. The pool treats a connection attempt that fails
// with one answering true like the context's deadline.
class TimeoutReporter {
 public:
  virtual ~TimeoutReporter() = default;
  virtual bool Timeout() const = 0;
};

// An error of the socket layer: whether it is a time-out and whether it is temporary.
class NetError : public TimeoutReporter {
 public:
  virtual bool Temporary() const = 0;
};

// "EOF": the peer closed the connection while it was read.
const base::Error& EndOfStream();

class UsageError : public base::ErrorObject {
 public:
  explicit UsageError(std::string message) : Msg(std::move(message)) {}
  // The kind's `Message` field; spelt Msg because the text operation already has that name.
  std::string Msg;
  std::string Message() const override { return Msg; }
};

class ConnectivityError : public base::ErrorObject {
 public:
  explicit ConnectivityError(base::Error inner) : Inner(std::move(inner)) {}
  base::Error Inner;
  // "ConnectivityError: %s".
  std::string Message() const override;
};

class TokenExpiredError : public base::ErrorObject {
 public:
  explicit TokenExpiredError(std::shared_ptr<const db::OrvaneError> cause);
  std::string Code;
  std::string Msg;  // the kind's `Message` field (see UsageError)
  // "TokenExpiredError: %s (%s)" with Code and Message.
  std::string Message() const override;
  base::Error Unwrap() const override { return base::Error(cause_); }

 private:
  std::shared_ptr<const db::OrvaneError> cause_;
};

class ConnectionReadTimeout : public base::ErrorObject {
 public:
  ConnectionReadTimeout(base::Context user_context, std::chrono::nanoseconds read_timeout,
                        base::Error err)
      : UserContext(std::move(user_context)), ReadTimeout(read_timeout), Err(std::move(err)) {}
  base::Context UserContext;
  std::chrono::nanoseconds ReadTimeout;  // -1 when the server gave no hint
  base::Error Err;
  // "Timeout while reading from connection [server-side timeout hint: %s, user-provided context
  // deadline: %s]: %s".
  std::string Message() const override;
};

class ConnectionWriteTimeout : public base::ErrorObject {
 public:
  ConnectionWriteTimeout(base::Context user_context, base::Error err)
      : UserContext(std::move(user_context)), Err(std::move(err)) {}
  base::Context UserContext;
  base::Error Err;
  // "Timeout while writing to connection [user-provided context deadline: %s]: %s".
  std::string Message() const override;
};

class ConnectionReadCanceled : public base::ErrorObject {
 public:
  explicit ConnectionReadCanceled(base::Error err) : Err(std::move(err)) {}
  base::Error Err;
  // "Reading from connection has been canceled: %s".
  std::string Message() const override;
};

class ConnectionWriteCanceled : public base::ErrorObject {
 public:
  explicit ConnectionWriteCanceled(base::Error err) : Err(std::move(err)) {}
  base::Error Err;
  // "Writing to connection has been canceled: %s".
  std::string Message() const override;
};

class PoolTimeout : public base::ErrorObject {
 public:
  PoolTimeout(base::Error err, std::vector<std::string> servers)
      : Err(std::move(err)), Servers(std::move(servers)) {}
  base::Error Err;
  std::vector<std::string> Servers;
  // "Timeout while waiting for connection to any of [[a b]]: %s".
  std::string Message() const override;
};

class PoolFull : public base::ErrorObject {
 public:
  explicit PoolFull(std::vector<std::string> servers) : Servers(std::move(servers)) {}
  std::vector<std::string> Servers;
  // "No idle connections on any of [[a b]]".
  std::string Message() const override;
};

class PoolClosed : public base::ErrorObject {
 public:
  std::string Message() const override { return "Pool closed"; }
};

class PoolOutOfServers : public base::ErrorObject {
 public:
  std::string Message() const override { return "Pool could not find any servers to connect to"; }
};

class CommitFailedDeadError : public base::ErrorObject {
 public:
  explicit CommitFailedDeadError(base::Error inner) : Inner(std::move(inner)) {}
  base::Error Inner;
  // "Connection lost during commit: %s".
  std::string Message() const override;
};

class TransactionExecutionLimit : public base::ErrorObject {
 public:
  TransactionExecutionLimit(std::string cause, std::vector<base::Error> errors)
      : Cause(std::move(cause)), Errors(std::move(errors)) {}
  std::string Cause;
  std::vector<base::Error> Errors;
  // "TransactionExecutionLimit: %s after %d attempts, last error: %s".
  std::string Message() const override;
};

class ReadRoutingTableError : public base::ErrorObject {
 public:
  ReadRoutingTableError(base::Error err, std::string server)
      : Err(std::move(err)), Server(std::move(server)) {}
  base::Error Err;
  std::string Server;
  // "Unable to retrieve routing table, no router provided" or
  // "Unable to retrieve routing table from %s: %s".
  std::string Message() const override;
};

class TlsError : public base::ErrorObject {
 public:
  explicit TlsError(base::Error inner) : Inner(std::move(inner)) {}
  base::Error Inner;
  std::string Message() const override;
};

// The text of an error argument: its text, or "<nil>" when absent.
std::string ErrorText(const base::Error& err);

}  // namespace orvane::errorutil
