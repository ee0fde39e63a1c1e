// Structured query translation: one Cypher statement, with its parameters, for a structured query
// over one collection of stored documents.
//
// constructCypherQuery writes, line by line: the MATCH of the collection's document nodes (the
// collection id as a quoted label) with its collection-path condition; one condition line for the
// filters (the query's own filter and an existence condition per ordered field); one line per
// cursor; ORDER BY (always ending on the document id unless the query orders by it); SKIP; LIMIT;
// and the RETURN of the node's properties or of a projection of them. Every value travels as a
// parameter: "coll_path" first, then p1, p2, ... in the order the translation meets them (filter
// values depth first, then the start cursor's values, then the end cursor's). Every field path and
// the collection id are written as quoted identifiers.
//
// Field paths arrive in their service form (components that are not plain identifiers in
// backquotes); each names the stored property of its dotted key (storedFieldKey).
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/orvaneclient/query_params.h"

namespace orvaneclient {

// A statement text and its parameters, before statement preparation.
struct CypherQuery {
  std::string text;
  queryParams params;
};

// The statement of req, or the first failure: the request holds no structured query or no
// collection selector, "unsupported operator: %s", "unsupported composite operator: %s", a filter
// or cursor value that cannot be flattened, "cursor has %d values but OrderBy has only %d fields",
// "offset must be non-negative, got %d", "limit must be non-negative, got %d".
base::Result<CypherQuery> constructCypherQuery(const docstoredata::RunQueryRequest& req);

// The condition of one filter tree ("" for none), adding its values to params.
base::Result<std::string> filterToWhereClauseArgs(
    const docstoredata::StructuredQuery_Filter* filter, queryParams& params);

// The condition of one cursor over the orders ("" for none).
base::Result<std::string> cursorToWhereClauseArgs(
    const std::vector<std::shared_ptr<docstoredata::StructuredQuery_Order>>& orders,
    const docstoredata::Cursor* cursor, bool is_start, queryParams& params);

// The comparison operator of one cursor term: ">" or "<" from the cursor's side and the order's
// direction, with "=" appended when the term includes its bound.
std::string cursorOperator(const docstoredata::StructuredQuery_Order* order, bool is_start,
                           bool inclusive);

}  // namespace orvaneclient
