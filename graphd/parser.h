// The parser of graphd's Cypher subset: statement text to a syntax tree (ast.h).
//
// Accepts an optional "CYPHER <version>" preamble and an optional EXPLAIN or PROFILE before a
// query, an administration command or a schema command. Text outside the subset fails with a
// SyntaxError (malformed) or NotSupported (well-formed Cypher that graphd does not run).
//
// Thread safety: pure function.
#pragma once

#include <string_view>

#include "graphd/ast.h"
#include "libs/base/result.h"

namespace graphd {

base::Result<Statement> Parse(std::string_view text);

}  // namespace graphd
