// transactionState: what one transaction shares with the results it produced. An auto-commit
// query gets a state of its own; each attempt of a managed transaction starts the session's one
// afresh.
//
// The failure that ended the transaction is kept in `err`, and each result error handler is called
// with it in registration order: an explicit transaction's first handler closes the transaction,
// the later ones belong to its earlier results and mark them failed.
//
// `results` lists the results read through the transaction's connection. Before the connection
// goes back to the pool, the transaction has each of them take what is left of its stream into
// memory (result::detach), or, when the transaction was left unfinished, stop where they are
// (result::abandon), so that no result reads a connection that another borrower holds.
//
// Thread safety: none; used by the one caller of the session.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace orvane {

class result;

struct transactionState {
  base::Error err;
  std::vector<std::function<void(const base::Error&)>> resultErrorHandlers;
  // Most transactions run one query: its entry needs no allocation of its own.
  boost::container::small_vector<std::weak_ptr<result>, 1> results;

  // Back to the state of a transaction that has run nothing; the lists keep their room.
  void clear() {
    err = base::Error();
    resultErrorHandlers.clear();
    results.clear();
  }
  // Stores err and calls every handler with it.
  void fail(const base::Error& e);
  // Has every live result of this transaction stop reading from the connection.
  void detachResults(const base::Context& ctx);
  // The same for a transaction that ended without commit or rollback: the results do not read on.
  void abandonResults();
};

}  // namespace orvane
