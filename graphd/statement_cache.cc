#include "graphd/statement_cache.h"

#include "graphd/parser.h"

namespace graphd {

base::Result<std::shared_ptr<const Statement>> StatementCache::Get(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(text));
    if (it != entries_.end()) return it->second;
  }
  KIV_ASSIGN_OR_RETURN(Statement st, Parse(text));
  auto parsed = std::make_shared<const Statement>(std::move(st));
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.emplace(std::string(text), parsed);
  return parsed;
}

}  // namespace graphd
