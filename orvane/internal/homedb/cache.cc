/*
 * Implements the home-database cache. ComputeKey turns a session's identity into a string key. Get
 * and Set read and write entries under one readers-writer lock, and Set prunes the least recently
 * used entries by their stored use time. Get takes the exclusive lock rather than the shared one,
 * because a hit rewrites the entry's last_used, which Prune later sorts by. Tokens of schemes with
 * no short key form are keyed by a JSON rendering built by ToJson and JsonKey, and NewCache checks
 * the size and derives how many entries one prune drops.
 */
#include "orvane/internal/homedb/cache.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/base/strconv.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::homedb {
namespace {

// Converts a driver value to JSON recursively, where depth counts list and map levels from 0 at
// the token map, so a value 65 levels down fails. Kinds with no case here, such as points, fail
// with their kind name.
base::Result<boost::json::value> ToJson(const dbtype::Value& v, int depth) {
  // Token maps are flat in practice; the bound only keeps a hostile token from recursing deeply.
  constexpr int kMaxDepth = 64;
  if (depth > kMaxDepth) return base::New("json: token nested too deeply");
  switch (v.kind()) {
    case dbtype::Value::Kind::kNull:
      return boost::json::value(nullptr);
    case dbtype::Value::Kind::kBool:
      return boost::json::value(*v.Get<bool>());
    case dbtype::Value::Kind::kInt:
      return boost::json::value(*v.Get<int64_t>());
    case dbtype::Value::Kind::kFloat: {
      double d = *v.Get<double>();
      // NaN and the infinities have no JSON number form, so they fail instead of being written.
      if (!std::isfinite(d)) return base::New("json: unsupported value: " + base::FormatFloatV(d));
      return boost::json::value(d);
    }
    case dbtype::Value::Kind::kString:
      return boost::json::value(*v.Get<std::string>());
    case dbtype::Value::Kind::kList: {
      boost::json::array out;
      for (const dbtype::Value& e : *v.Get<dbtype::List>()) {
        KIV_ASSIGN_OR_RETURN(boost::json::value j, ToJson(e, depth + 1));
        out.push_back(std::move(j));
      }
      return boost::json::value(std::move(out));
    }
    case dbtype::Value::Kind::kMap: {
      boost::json::object out;
      for (const auto& [k, e] : *v.Get<dbtype::Map>()) {
        KIV_ASSIGN_OR_RETURN(boost::json::value j, ToJson(e, depth + 1));
        out.emplace(k, std::move(j));
      }
      return boost::json::value(std::move(out));
    }
    default:
      return base::New("json: unsupported type: " + std::string(dbtype::KindName(v.kind())));
  }
}

// {"scheme": scheme, "tokens": {...}} with the token's entries in key order (the map is sorted).
base::Result<std::string> JsonKey(std::string_view scheme, const dbtype::Map& tokens) {
  KIV_ASSIGN_OR_RETURN(boost::json::value entries, ToJson(dbtype::Value(tokens), 0));
  boost::json::object key;
  key.emplace("scheme", scheme);
  key.emplace("tokens", std::move(entries));
  return boost::json::serialize(key);
}

// Returns the entry only when it exists and holds text; for an entry of another kind
// Get<std::string> yields null, and the callers treat that like a missing entry.
const std::string* TextEntry(const dbtype::Map& tokens, std::string_view name) {
  auto it = tokens.find(name);
  return it == tokens.end() ? nullptr : it->second.Get<std::string>();
}

}  // namespace

Cache::Cache(int max_size, int prune_factor, Clock clock)
    : max_size_(max_size), prune_factor_(prune_factor), clock_(std::move(clock)) {
  // Reserves one more than max_size because Set inserts before Prune runs, so the map peaks at
  // max_size + 1 entries and never needs to rehash at that point.
  cache_.reserve(static_cast<size_t>(max_size) + 1);
}

std::pair<std::string, bool> Cache::Get(std::string_view key) {
  if (!IsEnabled()) return {std::string(), false};
  std::unique_lock lock(mu_);
  auto it = cache_.find(std::string(key));
  if (it == cache_.end()) return {std::string(), false};
  // A hit refreshes last_used, which is why this path takes the exclusive lock.
  it->second.last_used = clock_();
  return {it->second.database, true};
}

void Cache::Set(const std::string& key, std::string database) {
  std::unique_lock lock(mu_);
  // Replacing an existing key leaves the size unchanged, so the Prune below then returns at once.
  cache_.insert_or_assign(key, Entry{std::move(database), clock_()});
  Prune();
}

void Cache::Prune() {
  // Prunes only when the size exceeds max_size. With a maximum of 1000 and 1001 entries, drop is
  // the prune factor 69, leaving 932.
  if (cache_.size() <= static_cast<size_t>(max_size_)) return;
  std::vector<std::unordered_map<std::string, Entry>::iterator> entries;
  entries.reserve(cache_.size());
  for (auto it = cache_.begin(); it != cache_.end(); ++it) entries.push_back(it);
  // min covers a prune factor larger than the map. partial_sort then moves only the drop oldest
  // iterators to the front and leaves the rest unsorted.
  size_t drop = std::min(entries.size(), static_cast<size_t>(prune_factor_));
  std::partial_sort(
      entries.begin(), entries.begin() + drop, entries.end(),
      [](const auto& a, const auto& b) { return a->second.last_used < b->second.last_used; });
  // Erasing one unordered_map element leaves iterators to the other elements valid, so the
  // remaining saved iterators can still be erased.
  for (size_t i = 0; i < drop; ++i) cache_.erase(entries[i]);
}

void Cache::SetEnabled(bool enabled) {
  // Written only on a change, so that threads setting the same value share the cache line.
  if (enabled_.load(std::memory_order_relaxed) != enabled) {
    enabled_.store(enabled, std::memory_order_relaxed);
  }
}

// Relaxed because the switch orders no other data, and Get reads it before taking the lock.
bool Cache::IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }

size_t Cache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

base::Result<std::string> Cache::ComputeKey(std::string_view impersonated_user,
                                            const internal::auth::Token* token) const {
  // An impersonated user takes precedence over any token and gets the same key as a basic token
  // whose principal is that user name.
  if (!impersonated_user.empty()) return "basic:" + std::string(impersonated_user);
  if (token == nullptr) return std::string("DEFAULT");
  const dbtype::Map& tokens = token->Tokens;
  const std::string* scheme = TextEntry(tokens, "scheme");
  // A token with no text scheme entry is keyed by its whole JSON form, under the scheme name
  // "unknown".
  if (scheme == nullptr) return JsonKey("unknown", tokens);
  if (*scheme == "none") return std::string("none");
  if (*scheme == "basic") {
    const std::string* principal = TextEntry(tokens, "principal");
    // A basic token without a text principal gives the key "basic:".
    return "basic:" + (principal ? *principal : std::string());
  }
  if (*scheme == "bearer" || *scheme == "kerberos") {
    const std::string* credentials = TextEntry(tokens, "credentials");
    // A bearer or kerberos token without text credentials is also keyed as "unknown" JSON, not
    // under its own scheme name.
    if (credentials == nullptr) return JsonKey("unknown", tokens);
    return *scheme + ":" + *credentials;
  }
  return JsonKey(*scheme, tokens);
}

base::Result<std::shared_ptr<Cache>> NewCache(int max_size, Cache::Clock clock) {
  if (max_size <= 0) {
    return base::Make<errorutil::UsageError>("Maximum cache size must be greater than 0");
  }
  double n = static_cast<double>(max_size);
  // The batch size is about 1% of n times ln n, at least 1. For example, 1000 gives 69, 100 gives
  // round(4.6) = 5, and 1 or 2 round to 0 and become 1.
  int prune_factor = std::max(1, static_cast<int>(std::lround(0.01 * n * std::log(n))));
  if (!clock) clock = [] { return base::Clock::now(); };
  return std::make_shared<Cache>(max_size, prune_factor, std::move(clock));
}

}  // namespace orvane::homedb
