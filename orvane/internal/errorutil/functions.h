// The functions that classify, combine and translate the client's errors.
//
// WrapError is applied to every error before the client hands it to its caller: it turns
// transport failures into ConnectivityError, misuse into UsageError and an expired-token server
// error into TokenExpiredError, and leaves everything else as it is. Like IsFatalDuringDiscovery
// it looks at the error itself, never at errors wrapped inside it.
//
// Thread safety: pure functions, except PolyfillGqlError, which changes its argument in place and
// must run before the error is shared.
#pragma once

#include <vector>

#include "libs/base/error.h"
#include "orvane/db/errors.h"

namespace orvane::errorutil {

base::Error WrapError(const base::Error& err);

// Both present: "error <err2> occurred after previous error <err1>", unwrapping to err1; else
// whichever is present (none when neither is).
base::Error CombineErrors(const base::Error& err1, const base::Error& err2);
// Folds the list from the left with CombineErrors; none for an empty list.
base::Error CombineAllErrors(const std::vector<base::Error>& errs);

// Whether an error ends the search for a working server instead of moving on to the next.
bool IsFatalDuringDiscovery(const base::Error& err);

// True for the context's deadline-exceeded error itself and for an error whose kind reports a
// time-out.
bool IsTimeoutError(const base::Error& err);

// Fills in what a server left out of a failure: code, message, GQL status and description, the
// diagnostic record's default entries, and the classification read from the record.
void PolyfillGqlError(db::OrvaneError& err);

}  // namespace orvane::errorutil
