// Reads a YAML document into a configuration tree.
//
// Plain scalars resolve by the YAML 1.2 core schema: true/True/TRUE and false/False/FALSE are
// truth values; ~, null/Null/NULL and the empty scalar are null; [-+]?[0-9]+, 0o[0-7]+ and
// 0x[0-9a-fA-F]+ are whole numbers (a decimal too large for 64 bits reads as a float); the
// decimal float forms and .inf/.nan are floats; everything else is text. Quoted, block and
// explicitly tagged scalars stay text. Mapping keys are the scalars' texts (a null key is "").
//
// Only the first document counts. Its top level must be a mapping (or empty); a duplicate key in
// a mapping is an error.
//
// Thread safety: pure.
#pragma once

#include <string_view>

#include "internal/config/tree.h"
#include "libs/base/result.h"

namespace kiv::config {

base::Result<Node::Map> ParseYAML(std::string_view text);

// The node a plain YAML scalar resolves to under the core schema (exposed for tests).
Node ResolvePlainScalar(const std::string& text);

}  // namespace kiv::config
