#include "graphd/statement_cache.h"

#include "graphd/parser.h"
#include "libs/base/spin_lock.h"

namespace graphd {
namespace {

size_t Cost(std::string_view text) { return 16 * text.size() + 1024; }

}  // namespace

base::Result<std::shared_ptr<const Statement>> StatementCache::Get(std::string_view text) {
  {
    // Every statement of every session looks here: the hold is short and allocates nothing.
    base::LockSpinning(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    auto it = entries_.find(text);
    if (it != entries_.end()) return it->second;
  }
  KIV_ASSIGN_OR_RETURN(Statement st, Parse(text));
  auto parsed = std::make_shared<const Statement>(std::move(st));
  const size_t cost = Cost(text);
  if (cost > max_bytes_ / 8) return parsed;  // a large statement is parsed each time
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  if (entries_.emplace(std::string(text), parsed).second) bytes_ += cost;
  return parsed;
}

}  // namespace graphd
