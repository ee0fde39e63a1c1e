/*
 * Keeps an in-memory set of stored documents, keyed by full path in a sorted map, and answers the
 * client calls against it so tests can run without a real service. Commit and BatchWrite both pass
 * each write to ApplyLocked: Commit does so all-or-nothing on a copy of the map, while BatchWrite
 * does so one write at a time. RunQuery filters, orders, cuts by cursors and pages through
 * Evaluate, using the value order defined by Compare, and then trims fields with Project. Every
 * call takes mu_, records its request for later inspection, and gets timestamps from
 * NextTimeLocked, which keeps them strictly increasing.
 */
#include "libs/docstore/docstoretest/memory_backend.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/error.h"

namespace docstoretest {
namespace {

namespace dd = docstoredata;
using dd::Code;
using ValuePtr = std::shared_ptr<dd::Value>;

// The reserved field path that stands for the document's own name in orders, filters and
// projections.
constexpr char kDocumentID[] = "__name__";

// An iterator over a prepared list, or one that holds an error.
template <typename T>
class ListIterator final : public orvaneclient::Iterator<T> {
 public:
  explicit ListIterator(std::vector<T> items) : items_(std::move(items)) {}
  explicit ListIterator(base::Error err) : err_(std::move(err)) {}

  // A held error takes precedence over any items; once the list is used up, every further call
  // answers IteratorDone again.
  base::Result<T> Next() override {
    if (err_) return err_;
    if (next_ >= items_.size()) return dd::IteratorDone();
    return items_[next_++];
  }

 private:
  std::vector<T> items_;
  size_t next_ = 0;
  base::Error err_;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // When no slash is found, slash is npos and substr takes the rest. So "a/b" gives ["a","b"], a
    // trailing slash gives a final empty part, and "" gives [""].
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// A document path: "stores", the store id, then pairs of collection and document ids.
bool IsDocumentPath(const std::string& path) {
  std::vector<std::string> parts = Split(path);
  // "stores/s/users/u1" has 4 parts and passes, while "stores/s/users" (3 parts) or any path with
  // an empty part such as "stores//a/b" fails.
  if (parts.size() < 4 || parts.size() % 2 != 0 || parts[0] != "stores") return false;
  return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
}

// The parent document's path, or "" for a document of a top-level collection.
std::string ParentDocumentPath(const std::string& path) {
  std::vector<std::string> parts = Split(path);
  // Drops the last collection and document pair: "stores/s/a/1/b/2" keeps parts 0..3, giving
  // "stores/s/a/1", while a 4-part path has no parent document.
  if (parts.size() <= 4) return "";
  std::string out = parts[0];
  for (size_t i = 1; i + 2 < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

// True when `path` lies directly in the collection whose full path is `collection`.
bool InCollection(const std::string& path, const std::string& collection) {
  // The path must start with the collection plus '/' and be longer than that prefix. With
  // collection "stores/s/a", "stores/s/a/1" matches, but "stores/s/a/1/b/2" (deeper) and
  // "stores/s/ab/1" do not.
  if (path.size() <= collection.size() + 1 || path.compare(0, collection.size(), collection) != 0 ||
      path[collection.size()] != '/') {
    return false;
  }
  return path.find('/', collection.size() + 1) == std::string::npos;
}

// Walks nested maps one segment at a time and gives nullptr when a segment is missing, an
// intermediate value is not a map, or the path is empty.
const dd::Value* ValueAt(const dd::ValueMap& fields, const std::vector<std::string>& path) {
  const dd::ValueMap* m = &fields;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = m->find(path[i]);
    if (it == m->end() || !it->second) return nullptr;
    if (i + 1 == path.size()) return it->second.get();
    auto map = dd::GetMapValue(it->second);
    if (!map) return nullptr;
    m = &map->Fields;
  }
  return nullptr;
}

// Stores `value` at `path`, copying the maps on the way (stored values are shared, never changed).
void SetAt(dd::ValueMap& fields, const std::vector<std::string>& path, size_t i, ValuePtr value) {
  // The path must be non-empty. Each level is rebuilt as a new MapValue from a copy of the old
  // fields, and an intermediate that is missing or not a map is replaced by a map holding only the
  // new branch.
  if (i + 1 == path.size()) {
    fields[path[i]] = std::move(value);
    return;
  }
  dd::ValueMap child;
  auto it = fields.find(path[i]);
  if (it != fields.end()) {
    if (auto map = dd::GetMapValue(it->second)) child = map->Fields;
  }
  SetAt(child, path, i + 1, std::move(value));
  fields[path[i]] = dd::NewMapValue(std::move(child));
}

void DeleteAt(dd::ValueMap& fields, const std::vector<std::string>& path, size_t i) {
  // A missing segment or a non-map intermediate makes this a no-op. Otherwise the maps along the
  // path are copied and replaced, as in SetAt.
  auto it = fields.find(path[i]);
  if (it == fields.end()) return;
  if (i + 1 == path.size()) {
    fields.erase(it);
    return;
  }
  auto map = dd::GetMapValue(it->second);
  if (!map) return;
  dd::ValueMap child = map->Fields;
  DeleteAt(child, path, i + 1);
  it->second = dd::NewMapValue(std::move(child));
}

// ---- value order ----

int TypeRank(const dd::Value* v) {
  // Ranks give the order across types: null < bool < number < timestamp < string < bytes <
  // reference < array < map. All three numeric members share one rank so that 1, 1u and 1.0
  // compare by value.
  if (v == nullptr) return 0;
  switch (v->Value.index()) {
    case 0:  // no member
    case 1:  // null
      return 0;
    case 2:
      return 1;  // bool
    case 3:
    case 4:
    case 5:
      return 2;  // numbers
    case 6:
      return 3;  // timestamp
    case 7:
      return 4;  // string
    case 8:
      return 5;  // bytes
    case 9:
      return 6;  // reference
    case 11:
      return 7;  // array
    default:
      return 8;  // map
  }
}

long double Number(const dd::Value* v) {
  // Widening to long double lets signed, unsigned and double members compare with each other.
  if (auto* i = std::get_if<int64_t>(&v->Value)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v->Value)) return *u;
  return std::get<double>(v->Value);
}

bool IsNaN(const dd::Value* v) {
  auto* d = v ? std::get_if<double>(&v->Value) : nullptr;
  return d != nullptr && std::isnan(*d);
}

template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A total order used both for sorting and for cursor positions. Values of different ranks order by
// rank alone, so that any number sorts before any string.
int Compare(const dd::Value* a, const dd::Value* b) {
  int ra = TypeRank(a), rb = TypeRank(b);
  if (ra != rb) return Cmp(ra, rb);
  switch (ra) {
    case 0:
      return 0;
    case 1:
      return Cmp(std::get<bool>(a->Value), std::get<bool>(b->Value));
    case 2: {
      // NaN sorts below every other number, and two NaNs compare as 0 here, although Equal still
      // treats them as unequal.
      if (IsNaN(a) || IsNaN(b)) return Cmp(!IsNaN(a), !IsNaN(b));  // NaN sorts first
      return Cmp(Number(a), Number(b));
    }
    case 3:
      return Cmp(std::get<dd::Timestamp>(a->Value), std::get<dd::Timestamp>(b->Value));
    case 4:
      return Cmp(std::get<std::string>(a->Value), std::get<std::string>(b->Value));
    case 5:
      return Cmp(std::get<dd::Bytes>(a->Value), std::get<dd::Bytes>(b->Value));
    case 6:
      return Cmp(dd::GetReferenceValue(a), dd::GetReferenceValue(b));
    // Arrays compare element by element, and a shorter array that is a prefix sorts first: [1,2] <
    // [1,2,0].
    case 7: {
      const auto& x = dd::GetArrayValue(a)->Values;
      const auto& y = dd::GetArrayValue(b)->Values;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i].get(), y[i].get())) return c;
      }
      return Cmp(x.size(), y.size());
    }
    // Maps are walked in key order, comparing each key and then its value. When one map runs out
    // first, the smaller map sorts first.
    default: {
      const auto& x = dd::GetMapValue(a)->Fields;
      const auto& y = dd::GetMapValue(b)->Fields;
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = Cmp(i->first, j->first)) return c;
        if (int c = Compare(i->second.get(), j->second.get())) return c;
      }
      return Cmp(x.size(), y.size());
    }
  }
}

bool Equal(const dd::Value* a, const dd::Value* b) {
  // Equality follows Compare, except that NaN equals nothing, not even NaN. Also 1 and 1.0 are
  // equal.
  return !IsNaN(a) && !IsNaN(b) && Compare(a, b) == 0;
}

bool Contains(const dd::Value* array, const dd::Value* v) {
  // A first argument that is absent or not an array contains nothing.
  auto a = array ? dd::GetArrayValue(array) : nullptr;
  if (!a) return false;
  return std::any_of(a->Values.begin(), a->Values.end(),
                     [&](const ValuePtr& e) { return Equal(e.get(), v); });
}

// ---- queries ----

struct Row {
  // The stored record is shared and never changed here, and queries copy it before handing it out.
  std::shared_ptr<const dd::Document> doc;
  // Built as a reference member so that ordering and cursors compare __name__ as a reference.
  ValuePtr name;  // the document's name as a reference value
};

const dd::Value* FieldOf(const Row& row, const std::string& service_path) {
  // "__name__" resolves to the row's name instead of to a field of that name.
  if (service_path == kDocumentID) return row.name.get();
  return ValueAt(row.doc->Fields, ParseServicePath(service_path));
}

std::string PathOf(const std::shared_ptr<dd::StructuredQuery_FieldReference>& ref) {
  return ref ? ref->FieldPath : std::string();
}

bool Matches(const Row& row, const dd::StructuredQuery_Filter& filter) {
  // An OR with no filters matches nothing, an AND with no filters matches everything, and a null
  // sub-filter counts as a non-match.
  if (auto composite = dd::GetCompositeFilter(&filter)) {
    auto matches = [&](const std::shared_ptr<dd::StructuredQuery_Filter>& f) {
      return f && Matches(row, *f);
    };
    if (composite->Op == dd::StructuredQuery_CompositeFilter_OR) {
      return std::any_of(composite->Filters.begin(), composite->Filters.end(), matches);
    }
    return std::all_of(composite->Filters.begin(), composite->Filters.end(), matches);
  }
  if (auto unary = dd::GetUnaryFilter(&filter)) {
    const dd::Value* v = FieldOf(row, PathOf(dd::GetField(unary)));
    // A missing field matches no unary filter, not even IS_NOT_NULL or IS_NOT_NAN.
    if (v == nullptr) return false;
    const bool is_null = std::holds_alternative<dd::Value_NullValue>(v->Value);
    switch (unary->Op) {
      case dd::StructuredQuery_UnaryFilter_IS_NULL:
        return is_null;
      case dd::StructuredQuery_UnaryFilter_IS_NOT_NULL:
        return !is_null;
      case dd::StructuredQuery_UnaryFilter_IS_NAN:
        return IsNaN(v);
      case dd::StructuredQuery_UnaryFilter_IS_NOT_NAN:
        return !IsNaN(v);
      default:
        return false;
    }
  }
  auto field = dd::GetFieldFilter(&filter);
  if (!field) return false;
  const dd::Value* v = FieldOf(row, PathOf(field->Field));
  const dd::Value* operand = field->Value.get();
  // A missing field also fails NOT_EQUAL and NOT_IN, so these only match documents that have the
  // field.
  if (v == nullptr) return false;
  // Range operators match only when both sides have the same type rank. So with field 5, "< 'a'"
  // is false even though numbers sort before strings in Compare.
  const bool comparable = TypeRank(v) == TypeRank(operand) && !IsNaN(v) && !IsNaN(operand);
  switch (field->Op) {
    case dd::StructuredQuery_FieldFilter_LESS_THAN:
      return comparable && Compare(v, operand) < 0;
    case dd::StructuredQuery_FieldFilter_LESS_THAN_OR_EQUAL:
      return comparable && Compare(v, operand) <= 0;
    case dd::StructuredQuery_FieldFilter_GREATER_THAN:
      return comparable && Compare(v, operand) > 0;
    case dd::StructuredQuery_FieldFilter_GREATER_THAN_OR_EQUAL:
      return comparable && Compare(v, operand) >= 0;
    case dd::StructuredQuery_FieldFilter_EQUAL:
      return Equal(v, operand);
    case dd::StructuredQuery_FieldFilter_NOT_EQUAL:
      return !Equal(v, operand);
    case dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS:
      return Contains(v, operand);
    case dd::StructuredQuery_FieldFilter_IN:
      // IN and NOT_IN expect an array operand. With a non-array operand, IN never matches and
      // NOT_IN matches every present field.
      return Contains(operand, v);
    case dd::StructuredQuery_FieldFilter_NOT_IN:
      return !Contains(operand, v);
    case dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY: {
      auto wanted = operand ? dd::GetArrayValue(operand) : nullptr;
      return wanted && std::any_of(wanted->Values.begin(), wanted->Values.end(),
                                   [&](const ValuePtr& w) { return Contains(v, w.get()); });
    }
    default:
      return false;
  }
}

struct Order {
  std::string path;
  // A descending order flips the sign of every comparison on this path, both in sorting and
  // against cursors.
  bool descending;
};

// Compares a row with a cursor position by position over the cursor's values.
int CompareToCursor(const Row& row, const std::vector<Order>& orders, const dd::Cursor& cursor) {
  // Only the first min(cursor values, orders) positions count, so a shorter cursor ties on the
  // remaining order fields.
  for (size_t i = 0; i < cursor.Values.size() && i < orders.size(); ++i) {
    int c = Compare(FieldOf(row, orders[i].path), cursor.Values[i].get());
    if (c != 0) return orders[i].descending ? -c : c;
  }
  return 0;
}

base::Result<std::vector<Row>> Evaluate(
    const dd::StructuredQuery& q, const std::string& collection,
    const std::map<std::string, std::shared_ptr<const dd::Document>>& docs) {
  // The checks run before any scan, so a bad offset, limit or cursor length fails the call without
  // partial results.
  if (q.Offset < 0) return base::Errorf("offset must be non-negative, got %d", q.Offset);
  if (q.Limit < 0) return base::Errorf("limit must be non-negative, got %d", q.Limit);
  std::vector<Order> orders;
  bool has_id_order = false;
  for (const auto& o : q.OrderBy) {
    orders.push_back({PathOf(o->Field), o->Direction == dd::StructuredQuery_DESCENDING});
    has_id_order = has_id_order || orders.back().path == kDocumentID;
  }
  // Cursor lengths are checked against the caller's orders before the implicit __name__ order is
  // appended, so a cursor may not name the tie-breaker unless OrderBy lists it.
  for (const auto& cursor : {q.StartAt, q.EndAt}) {
    if (cursor && cursor->Values.size() > orders.size()) {
      return base::Errorf("cursor has %d values but OrderBy has only %d fields",
                          cursor->Values.size(), orders.size());
    }
  }
  // An ascending __name__ order is appended as a final tie-breaker, which makes the sorted output
  // fully determined by the stored paths.
  if (!has_id_order) orders.push_back({kDocumentID, false});

  std::vector<Row> rows;
  // Keys are sorted, so every path under collection + "/" forms one contiguous run, and the scan
  // stops at the first key outside it.
  for (auto it = docs.lower_bound(collection + "/"); it != docs.end(); ++it) {
    if (it->first.compare(0, collection.size() + 1, collection + "/") != 0) break;
    // Skips documents of subcollections nested under the collection's documents.
    if (!InCollection(it->first, collection)) continue;
    Row row{it->second, dd::NewReferenceValue(it->first)};
    if (q.Where && !Matches(row, *q.Where)) continue;
    // A document lacking any ordered field is left out of the result, even when it matches the
    // filter.
    bool has_order_fields = std::all_of(orders.begin(), orders.end(), [&](const Order& o) {
      return FieldOf(row, o.path) != nullptr;
    });
    if (!has_order_fields) continue;
    if (q.StartAt) {
      int c = CompareToCursor(row, orders, *q.StartAt);
      // StartAt with Before keeps rows at or after the cursor (c >= 0), and without Before keeps
      // only rows strictly after it (c > 0).
      if (q.StartAt->Before ? c < 0 : c <= 0) continue;
    }
    if (q.EndAt) {
      int c = CompareToCursor(row, orders, *q.EndAt);
      // EndAt with Before keeps rows strictly before the cursor (c < 0), and without Before also
      // keeps rows equal to it (c <= 0).
      if (q.EndAt->Before ? c >= 0 : c > 0) continue;
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    for (const Order& o : orders) {
      int c = Compare(FieldOf(a, o.path), FieldOf(b, o.path));
      if (c != 0) return o.descending ? c > 0 : c < 0;
    }
    return false;
  });
  // Offset and limit apply after sorting, and a limit of 0 means no limit. With 5 rows, offset 2
  // and limit 2 give rows [2,4), while offset 10 gives begin 5 and an empty result.
  size_t begin = std::min<size_t>(rows.size(), q.Offset);
  size_t end = q.Limit == 0 ? rows.size() : std::min<size_t>(rows.size(), begin + q.Limit);
  return std::vector<Row>(rows.begin() + begin, rows.begin() + end);
}

std::shared_ptr<dd::Document> Project(
    const dd::Document& doc, const std::shared_ptr<dd::StructuredQuery_Projection>& select) {
  // A document is always copied so the caller never holds the stored record. Without a selection,
  // all fields are kept.
  auto out = std::make_shared<dd::Document>(doc);
  if (!select) return out;
  out->Fields.clear();
  for (const auto& ref : select->Fields) {
    // __name__ in a selection is skipped because the copy keeps its Name anyway. Selected fields
    // that are missing are simply absent from the output.
    if (!ref || ref->FieldPath == kDocumentID) continue;
    std::vector<std::string> path = ParseServicePath(ref->FieldPath);
    const dd::Value* v = ValueAt(doc.Fields, path);
    if (v != nullptr) SetAt(out->Fields, path, 0, std::make_shared<dd::Value>(*v));
  }
  return out;
}

}  // namespace

// Splits on dots outside backquotes. Inside backquotes, a backslash takes the next character
// literally. So "a.`b.c`.d" gives ["a","b.c","d"], and "" gives [""].
std::vector<std::string> ParseServicePath(const std::string& path) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (quoted) {
      if (c == '\\' && i + 1 < path.size()) {
        current += path[++i];
      } else if (c == '`') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '`') {
      quoted = true;
    } else if (c == '.') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

MemoryBackend::MemoryBackend(std::string store_id) : orvaneclient::Client(std::move(store_id)) {}

// Keeps timestamps strictly increasing even when the system clock stands still or steps back. If
// last_time_ is 100ns and the clock reads 100ns, the result is 101ns.
dd::Timestamp MemoryBackend::NextTimeLocked() {
  auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (now <= last_time_) now = last_time_ + std::chrono::nanoseconds(1);
  last_time_ = now;
  return now;
}

base::Result<std::shared_ptr<dd::WriteResult>> MemoryBackend::ApplyLocked(Store& store,
                                                                          const dd::Write& write,
                                                                          dd::Timestamp now) const {
  // An Exists precondition is checked on delete and update alike. Other precondition kinds are not
  // checked here.
  const dd::Precondition* pre = write.CurrentDocument.get();
  const bool has_exists =
      pre != nullptr && std::holds_alternative<dd::Precondition_Exists>(pre->ConditionType);
  auto result = std::make_shared<dd::WriteResult>();
  // Every write in one call to ApplyLocked reports the same time it was given.
  result->UpdateTime = now;

  if (auto* del = std::get_if<dd::Write_Delete>(&write.Operation)) {
    const std::string& path = del->Delete;
    if (!IsDocumentPath(path)) return base::Errorf("invalid document path %q", path);
    const bool exists = store.count(path) > 0;
    if (has_exists && dd::GetExists(pre) && !exists) {
      return dd::StatusErrorf(Code::kNotFound, "document not found: %s", path);
    }
    if (has_exists && !dd::GetExists(pre) && exists) {
      return dd::NewStatusError(Code::kAlreadyExists, "document already exists");
    }
    // Deleting a missing document without a precondition succeeds. The loop then erases every
    // document whose path lies below this one, so subcollections go with their parent.
    store.erase(path);
    const std::string below = path + "/";
    for (auto it = store.lower_bound(below);
         it != store.end() && it->first.compare(0, below.size(), below) == 0;) {
      it = store.erase(it);
    }
    return result;
  }

  auto update = dd::GetUpdate(&write);
  if (!update) return dd::NewStatusError(Code::kInvalidArgument, "unsupported write operation");
  const std::string& path = update->Name;
  if (!IsDocumentPath(path)) return base::Errorf("invalid document path %q", path);
  auto existing = store.find(path);
  const bool exists = existing != store.end();
  if (has_exists && dd::GetExists(pre) && !exists) {
    return dd::StatusErrorf(Code::kNotFound, "document not found: %s", path);
  }
  if (has_exists && !dd::GetExists(pre) && exists) {
    return dd::NewStatusError(Code::kAlreadyExists, "document already exists");
  }
  // Only a new document needs an existing parent document. Updating an existing one skips this
  // check.
  if (!exists) {
    std::string parent = ParentDocumentPath(path);
    if (!parent.empty() && store.count(parent) == 0) {
      return dd::NewStatusError(Code::kInvalidArgument, "non-existent parent document");
    }
  }

  auto doc = std::make_shared<dd::Document>();
  doc->Name = path;
  // Without a mask, the update replaces all fields. With a mask, each masked path is first deleted
  // from the existing fields and then set again only if the update holds it, so a masked path
  // absent from the update removes that field.
  if (!write.UpdateMask) {
    doc->Fields = update->Fields;
  } else {
    if (exists) doc->Fields = existing->second->Fields;
    for (const std::string& masked : write.UpdateMask->FieldPaths) {
      std::vector<std::string> fp = ParseServicePath(masked);
      DeleteAt(doc->Fields, fp, 0);
      if (const dd::Value* v = ValueAt(update->Fields, fp)) {
        SetAt(doc->Fields, fp, 0, std::make_shared<dd::Value>(*v));
      }
    }
  }
  for (const auto& t : write.UpdateTransforms) {
    // Only REQUEST_TIME is accepted, and it writes the write's time into the field. Any other
    // transform fails the write before the store is touched.
    if (dd::GetSetToServerValue(t) != dd::DocumentTransform_FieldTransform_REQUEST_TIME) {
      return dd::StatusErrorf(Code::kUnimplemented, "transform type %s is not implemented",
                              dd::TransformTypeName(*t));
    }
    SetAt(doc->Fields, ParseServicePath(t->FieldPath), 0, dd::NewTimestampValue(now));
  }
  // An update keeps the original CreateTime, and only a newly created document gets the current
  // time for it.
  doc->CreateTime = exists ? existing->second->CreateTime : now;
  doc->UpdateTime = now;
  // The store changes only here, at the end, so a write that fails leaves the map as it was.
  store[path] = std::move(doc);
  return result;
}

base::Result<std::shared_ptr<dd::CommitResponse>> MemoryBackend::Commit(
    const base::Context& ctx, const dd::CommitRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  // The request is recorded before the context check, so even a cancelled commit shows up in
  // commits().
  commits_.push_back(req);
  if (base::Error err = ctx.Err()) return orvaneclient::NewError("Commit", err);
  const dd::Timestamp now = NextTimeLocked();
  // Writes go to a copy of the map, and docs_ is swapped only after every write succeeds, which
  // makes a commit all-or-nothing. All its writes share one time.
  Store staged = docs_;
  auto resp = std::make_shared<dd::CommitResponse>();
  for (const auto& write : req.Writes) {
    auto result = ApplyLocked(staged, *write, now);
    if (!result.ok()) return orvaneclient::NewError("Commit", result.error());
    resp->WriteResults.push_back(*result);
  }
  docs_.swap(staged);
  resp->CommitTime = now;
  return resp;
}

base::Result<std::shared_ptr<dd::BatchWriteResponse>> MemoryBackend::BatchWrite(
    const base::Context&, const dd::BatchWriteRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  batch_writes_.push_back(req);
  auto resp = std::make_shared<dd::BatchWriteResponse>();
  for (const auto& write : req.Writes) {
    // Unlike Commit, each write gets its own time and lands in docs_ at once. A failed write does
    // not undo earlier ones or stop later ones.
    auto result = ApplyLocked(docs_, *write, NextTimeLocked());
    if (result.ok()) {
      resp->WriteResults.push_back(*result);
      resp->Status.push_back(std::make_shared<dd::Status>());
      continue;
    }
    // A failed write still takes a slot, holding an empty WriteResult, so WriteResults and Status
    // stay aligned with the request's writes.
    resp->WriteResults.push_back(std::make_shared<dd::WriteResult>());
    dd::Code code = dd::CodeOf(result.error());
    std::string message = code == Code::kAlreadyExists
                              ? "document already exists"
                              : orvaneclient::NewError("BatchWrite", result.error()).Message();
    // A failure whose error maps to kOK is reported as kUnknown, so a failed write never shows a
    // success status.
    if (code == Code::kOK) code = Code::kUnknown;
    resp->Status.push_back(std::make_shared<dd::Status>(dd::Status{code, std::move(message)}));
  }
  return resp;
}

base::Result<std::unique_ptr<dd::BatchGetDocumentsClient>> MemoryBackend::BatchGetDocuments(
    const base::Context& ctx, const dd::BatchGetDocumentsRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  batch_gets_.push_back(req);
  if (base::Error err = ctx.Err()) return orvaneclient::NewError("BatchGetDocuments", err);
  // Every response of one call carries the same read time.
  const dd::Timestamp now = NextTimeLocked();
  std::vector<std::shared_ptr<dd::BatchGetDocumentsResponse>> out;
  for (const std::string& path : req.Documents) {
    // One invalid path fails the whole call, and no partial responses are returned.
    if (!IsDocumentPath(path)) {
      return orvaneclient::NewError("BatchGetDocuments",
                                    base::Errorf("invalid document path %q", path));
    }
    auto resp = std::make_shared<dd::BatchGetDocumentsResponse>();
    resp->ReadTime = now;
    auto it = docs_.find(path);
    if (it != docs_.end()) {
      resp->Result =
          dd::BatchGetDocumentsResponse_Found{std::make_shared<dd::Document>(*it->second)};
    } else {
      resp->Result = dd::BatchGetDocumentsResponse_Missing{path};
    }
    out.push_back(std::move(resp));
  }
  return dd::NewBatchGetDocumentsClient(std::move(out));
}

std::unique_ptr<orvaneclient::StringIterator> MemoryBackend::ListCollectionIds(
    const base::Context& ctx, const dd::ListCollectionIdsRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  list_collection_ids_.push_back(req);
  if (base::Error err = ctx.Err()) {
    return std::make_unique<ListIterator<std::string>>(
        orvaneclient::NewError("ListCollectionIds", err));
  }
  const std::string store_path = "stores/" + StoreID;
  // The parent must be the store root or a document path.
  if (req.Parent != store_path && !IsDocumentPath(req.Parent)) {
    return std::make_unique<ListIterator<std::string>>(orvaneclient::NewError(
        "ListCollectionIds", base::Errorf("invalid parent path: %w",
                                          base::Errorf("%q is not a document path", req.Parent))));
  }
  std::set<std::string> ids;
  const std::string below = req.Parent + "/";
  for (auto it = docs_.lower_bound(below);
       it != docs_.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
    std::string rest = it->first.substr(below.size());
    size_t slash = rest.find('/');
    // Only paths exactly one collection and document pair below the parent name a collection: with
    // "users/u1" as the rest, the id is "users". A collection appears only while it holds a direct
    // document, and the set removes duplicates and sorts the ids.
    if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos) {
      ids.insert(rest.substr(0, slash));
    }
  }
  return std::make_unique<ListIterator<std::string>>(
      std::vector<std::string>(ids.begin(), ids.end()));
}

std::unique_ptr<orvaneclient::DocumentIterator> MemoryBackend::ListDocuments(
    const base::Context& ctx, const dd::ListDocumentsRequest& req) {
  using DocIterator = ListIterator<std::shared_ptr<dd::Document>>;
  std::lock_guard<std::mutex> lock(mu_);
  list_documents_.push_back(req);
  if (base::Error err = ctx.Err()) return std::make_unique<DocIterator>(err);
  const std::string collection = req.Parent + "/" + req.CollectionId;
  std::vector<std::shared_ptr<dd::Document>> out;
  for (auto it = docs_.lower_bound(collection + "/"); it != docs_.end(); ++it) {
    if (it->first.compare(0, collection.size() + 1, collection + "/") != 0) break;
    if (!InCollection(it->first, collection)) continue;
    auto doc = std::make_shared<dd::Document>(*it->second);
    // A mask with no paths strips all fields. A mask naming paths leaves the fields untouched
    // here.
    if (req.Mask && req.Mask->FieldPaths.empty()) doc->Fields.clear();
    out.push_back(std::move(doc));
  }
  return std::make_unique<DocIterator>(std::move(out));
}

base::Result<std::unique_ptr<dd::RunQueryClient>> MemoryBackend::RunQuery(
    const base::Context& ctx, const dd::RunQueryRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  queries_.push_back(req);
  if (base::Error err = ctx.Err()) return orvaneclient::NewError("RunQuery", err);
  auto q = dd::GetStructuredQuery(&req);
  // Only the first From selector is used, and its collection lies directly under req.Parent.
  if (!q || q->From.empty() || !q->From[0]) {
    return orvaneclient::NewError("RunQuery", base::New("query has no collection selector"));
  }
  auto rows = Evaluate(*q, req.Parent + "/" + q->From[0]->CollectionId, docs_);
  if (!rows.ok()) return orvaneclient::NewError("RunQuery", rows.error());
  // The read time is taken after evaluation, and all results share it.
  const dd::Timestamp now = NextTimeLocked();
  std::vector<std::shared_ptr<dd::RunQueryResponse>> out;
  for (const Row& row : *rows) {
    auto resp = std::make_shared<dd::RunQueryResponse>();
    resp->Document = Project(*row.doc, q->Select);
    resp->ReadTime = now;
    out.push_back(std::move(resp));
  }
  return dd::NewRunQueryClient(std::move(out));
}

std::unique_ptr<orvaneclient::CursorIterator> MemoryBackend::PartitionQuery(
    const base::Context&, const dd::PartitionQueryRequest&) {
  return std::make_unique<ListIterator<std::shared_ptr<dd::Cursor>>>(base::New("not implemented"));
}

base::Error MemoryBackend::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only sets the flag read by closed().
  closed_ = true;
  return {};
}

std::shared_ptr<const dd::Document> MemoryBackend::Stored(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = docs_.find(path);
  // Gives the stored shared record itself, not a copy, or nullptr when the path is absent.
  return it == docs_.end() ? nullptr : it->second;
}

std::vector<std::string> MemoryBackend::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  // Paths come out in the map's key order.
  for (const auto& [path, doc] : docs_) out.push_back(path);
  return out;
}

// Each accessor returns a copy of one recorded request list, taken under the lock so it can be
// read while other threads are still calling.
#define KIV_RECORDED(name, type)                  \
  std::vector<type> MemoryBackend::name() const { \
    std::lock_guard<std::mutex> lock(mu_);        \
    return name##_;                               \
  }
KIV_RECORDED(commits, dd::CommitRequest)
KIV_RECORDED(batch_writes, dd::BatchWriteRequest)
KIV_RECORDED(batch_gets, dd::BatchGetDocumentsRequest)
KIV_RECORDED(queries, dd::RunQueryRequest)
KIV_RECORDED(list_documents, dd::ListDocumentsRequest)
KIV_RECORDED(list_collection_ids, dd::ListCollectionIdsRequest)
#undef KIV_RECORDED

bool MemoryBackend::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

orvaneclient::Connector MemoryConnector(std::shared_ptr<MemoryBackend>* created) {
  return [created](
             const base::Context&,
             const std::string& store_id) -> base::Result<std::shared_ptr<orvaneclient::Client>> {
    // Every connect builds a fresh, empty backend. When created is non-null, it is set to the
    // backend from the most recent connect.
    auto backend = std::make_shared<MemoryBackend>(store_id);
    if (created != nullptr) *created = backend;
    return std::shared_ptr<orvaneclient::Client>(backend);
  };
}

}  // namespace docstoretest
