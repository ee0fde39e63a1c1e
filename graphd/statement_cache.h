// StatementCache: parsed statements by their text, so that a statement sent again with other
// parameters is not parsed again. Only statements that parse are kept; when the cache is full it
// starts over empty, which bounds its memory without bookkeeping per use.
//
// Thread safety: Get may be called from any thread; the statements it gives are immutable and
// shared.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphd/ast.h"
#include "libs/base/result.h"

namespace graphd {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // The parsed statement of `text`, or its syntax error.
  base::Result<std::shared_ptr<const Statement>> Get(std::string_view text);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Statement>> entries_;  // guarded by mu_
};

}  // namespace graphd
