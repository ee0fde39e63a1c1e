// StatementCache: parsed statements by their text, so that a statement sent again with other
// parameters is not parsed again. Only statements that parse are kept. The cache is bounded by
// a number of entries and by bytes: an entry costs an estimate of its text and its tree (16 bytes
// a byte of text, plus a little), a statement costing more than an eighth of the bytes is never
// kept, and when either bound would be passed the cache starts over empty, which bounds its
// memory without bookkeeping per use.
//
// Thread safety: Get may be called from any thread; the statements it gives are immutable and
// shared.
#pragma once

#include <functional>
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
  StatementCache(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The parsed statement of `text`, or its syntax error.
  base::Result<std::shared_ptr<const Statement>> Get(std::string_view text);

 private:
  // Entries are looked up by the text as given, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  const size_t max_entries_;
  const size_t max_bytes_;
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<const Statement>, TextHash, std::equal_to<>>
      entries_;
  size_t bytes_ = 0;  // the estimated cost of entries_; guarded by mu_
};

}  // namespace graphd
