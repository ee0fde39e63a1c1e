// The query builders offered by CollectionRef and CollectionGroupRef, which embed a query over
// their collection(s): each works on the embedded query exactly as Query's own builder (query.h),
// and answers a new Query. Also the small types the builders take.
//
// Thread safety: as Query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/context.h"
#include "libs/docstore/fieldpath.h"
#include "libs/fields/type.h"

namespace docstore {

class DocumentSnapshot;
class EntityFilter;
class RunOption;

// The field path that stands for the document id in orders, cursors and projections.
inline constexpr char DocumentID[] = "__name__";

// An order's direction, written unchanged into the request (1 ascending, 2 descending).
enum Direction : int32_t { Asc = 1, Desc = 2 };

// One argument of StartAt, StartAfter, EndAt or EndBefore: a field value, or a snapshot, which
// must then be the only argument.
using CursorArg = std::variant<fields::Any, std::shared_ptr<const DocumentSnapshot>>;

// Forwards every builder to Self::query(). Include query.h where they are called.
template <typename Self>
class QueryBuilders {
 public:
  auto Select(const std::vector<std::string>& paths) const { return q().Select(paths); }
  auto SelectPaths(const std::vector<FieldPath>& paths) const { return q().SelectPaths(paths); }
  auto Where(const std::string& path, const std::string& op, fields::Any value) const {
    return q().Where(path, op, std::move(value));
  }
  auto WherePath(const FieldPath& path, const std::string& op, fields::Any value) const {
    return q().WherePath(path, op, std::move(value));
  }
  template <typename Filter>
  auto WhereEntity(const Filter& filter) const {
    return q().WhereEntity(filter);
  }
  auto OrderBy(const std::string& path, Direction dir) const { return q().OrderBy(path, dir); }
  auto OrderByPath(const FieldPath& path, Direction dir) const {
    return q().OrderByPath(path, dir);
  }
  auto Offset(int64_t n) const { return q().Offset(n); }
  auto Limit(int64_t n) const { return q().Limit(n); }
  auto LimitToLast(int64_t n) const { return q().LimitToLast(n); }
  auto StartAt(std::vector<CursorArg> args) const { return q().StartAt(std::move(args)); }
  auto StartAfter(std::vector<CursorArg> args) const { return q().StartAfter(std::move(args)); }
  auto EndAt(std::vector<CursorArg> args) const { return q().EndAt(std::move(args)); }
  auto EndBefore(std::vector<CursorArg> args) const { return q().EndBefore(std::move(args)); }
  auto WithRunOptions(const std::vector<const RunOption*>& options) const {
    return q().WithRunOptions(options);
  }
  auto Documents(const base::Context& ctx) const { return q().Documents(ctx); }

 private:
  decltype(auto) q() const { return static_cast<const Self*>(this)->query(); }
};

}  // namespace docstore
