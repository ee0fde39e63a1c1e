/*
 * Translates a structured query into one Cypher statement and its parameter set.
 * constructCypherQuery appends the clauses to one text in a fixed order: match, filter line,
 * cursor lines, order, skip, limit, return. The filter and cursor helpers share one queryParams
 * that names each value as it is added, so the order of these calls fixes the parameter numbering.
 * Filters become conditions recursively under a nesting bound. Cursors become a disjunction of
 * lexicographic comparisons over the ordered fields. Field paths are mapped to stored keys and
 * always quoted.
 */
#include "libs/docstore/orvaneclient/query_translate.h"

#include <utility>
#include <vector>

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/field_key.h"
#include "libs/docstore/orvaneclient/from_value.h"
#include "libs/docstore/orvaneclient/indexes.h"

namespace orvaneclient {
namespace dd = docstoredata;
namespace {

using Orders = std::vector<std::shared_ptr<dd::StructuredQuery_Order>>;

// Both this name and kIDField count as the document id. Cursor and order terms rewrite this name
// to kIDField so they address the stored id property.
constexpr std::string_view kNameField = "__name__";
// Composite filters nested deeper than this are refused.
constexpr int kMaxFilterDepth = 100;
constexpr std::string_view kIDField = "__id__";

// A missing reference yields an empty path rather than failing.
std::string PathOf(const std::shared_ptr<dd::StructuredQuery_FieldReference>& ref) {
  return ref ? ref->FieldPath : std::string();
}

std::string OrderPath(const dd::StructuredQuery_Order* order) {
  return order ? PathOf(order->Field) : std::string();
}

bool IsDocumentID(std::string_view path) { return path == kNameField || path == kIDField; }

// "doc.`key`" for a field path.
std::string Property(std::string_view path) { return "doc." + quoteIdent(storedFieldKey(path)); }

// The stored form of one filter or cursor value: the entry "value" of the value flattened alone,
// or null when it flattens only to a marker. For a cursor (as_cursor), a reference gives the id of
// the referenced document, so that it compares with "__id__".
base::Result<dbtype::Value> ParameterValue(const std::shared_ptr<dd::Value>& value,
                                           bool as_cursor) {
  // The value is wrapped under the key "value" so that fromDataValue flattens it as a one-field
  // map. Its entries then appear as "value" and, for marker-only kinds, "value.__encoded__".
  KIV_ASSIGN_OR_RETURN(dbtype::Map flat, fromDataValue(dd::ValueMap{{"value", value}}));
  if (as_cursor) {
    // Only cursor values look at the marker. The text after the last '/' is the referenced
    // document's id, e.g. "stores/s1/dashboards/dash7" gives "dash7". A text with no '/' is kept
    // whole, because rfind yields npos and npos + 1 wraps to 0.
    auto marker = flat.find("value.__encoded__");
    if (marker != flat.end()) {
      const std::string* text = marker->second.Get<std::string>();
      if (text != nullptr && text->starts_with("ref:")) {
        return dbtype::Value(text->substr(text->rfind('/') + 1));
      }
    }
  }
  auto entry = flat.find("value");
  // Values that flatten only to a marker, such as null or a reference in a filter, pass a null
  // parameter.
  if (entry == flat.end()) return dbtype::Value();
  return entry->second;
}

base::Result<std::string> FieldFilterCondition(const dd::StructuredQuery_FieldFilter& filter,
                                               queryParams& params) {
  // The value is registered before the condition is built. An unsupported operator therefore still
  // consumes a parameter name before it fails.
  KIV_ASSIGN_OR_RETURN(dbtype::Value value, ParameterValue(filter.Value, false));
  KIV_ASSIGN_OR_RETURN(std::string p, params.New(std::move(value)));
  const std::string f = Property(PathOf(filter.Field));
  const std::string ref = "$" + p;
  switch (filter.Op) {
    case dd::StructuredQuery_FieldFilter_LESS_THAN:
      return f + " < " + ref;
    case dd::StructuredQuery_FieldFilter_LESS_THAN_OR_EQUAL:
      return f + " <= " + ref;
    case dd::StructuredQuery_FieldFilter_GREATER_THAN:
      return f + " > " + ref;
    case dd::StructuredQuery_FieldFilter_GREATER_THAN_OR_EQUAL:
      return f + " >= " + ref;
    case dd::StructuredQuery_FieldFilter_EQUAL:
      return f + " = " + ref;
    case dd::StructuredQuery_FieldFilter_NOT_EQUAL:
      return f + " <> " + ref;
    case dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS:
      // Operands are swapped here: the parameter is the element and the field is the list being
      // searched.
      return "(" + ref + " IN " + f + ")";
    case dd::StructuredQuery_FieldFilter_IN:
      return "(" + f + " IN " + ref + ")";
    case dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY:
      // True when at least one element of the parameter list occurs in the field's list.
      return "any(v IN " + ref + " WHERE v IN " + f + ")";
    case dd::StructuredQuery_FieldFilter_NOT_IN:
      return "(NOT " + f + " IN " + ref + ")";
    default:
      break;
  }
  // An enum value missing from the name table gives an empty name, e.g. operator 42 yields
  // "unsupported operator: ".
  auto name = dd::StructuredQuery_FieldFilter_Operator_name.find(filter.Op);
  return base::Errorf(
      "unsupported operator: %s",
      name == dd::StructuredQuery_FieldFilter_Operator_name.end() ? std::string() : name->second);
}

std::string UnaryFilterCondition(const dd::StructuredQuery_UnaryFilter& filter) {
  // A unary filter without a field gives an empty condition, which callers drop.
  std::shared_ptr<dd::StructuredQuery_FieldReference> field = dd::GetField(&filter);
  if (!field) return "";
  const std::string key = storedFieldKey(field->FieldPath);
  const std::string f = "doc." + quoteIdent(key);
  // m is the marker property stored beside the value under "<key>.__encoded__".
  const std::string m = "doc." + quoteIdent(key + ".__encoded__");
  // The type test confines isNaN to float values; any other value counts as not NaN.
  const std::string is_nan =
      "(CASE WHEN " + f + " IS :: FLOAT THEN isNaN(" + f + ") ELSE false END)";
  switch (filter.Op) {
    case dd::StructuredQuery_UnaryFilter_IS_NAN:
      return is_nan;
    case dd::StructuredQuery_UnaryFilter_IS_NULL:
      // IS_NULL looks only at the marker, so a field whose marker is not 'null' never matches.
      return m + " = 'null'";
    case dd::StructuredQuery_UnaryFilter_IS_NOT_NAN:
      return "(NOT " + is_nan + " OR " + m + " IS NOT NULL)";
    case dd::StructuredQuery_UnaryFilter_IS_NOT_NULL:
      // The field counts as present when either its value property exists or its marker is
      // something other than 'null'.
      return "(" + f + " IS NOT NULL OR " + m + " <> 'null')";
    default:
      // An unspecified operator contributes nothing, so an enclosing composite simply skips it.
      return "";
  }
}

// Declared early because composite conditions recurse back into it.
base::Result<std::string> FilterCondition(const dd::StructuredQuery_Filter* filter,
                                          queryParams& params, int depth);

base::Result<std::string> CompositeFilterCondition(
    const dd::StructuredQuery_CompositeFilter& filter, queryParams& params, int depth) {
  std::string word;
  // Only AND and OR are accepted. Every other operator fails before any child is translated.
  if (filter.Op == dd::StructuredQuery_CompositeFilter_AND) {
    word = " AND ";
  } else if (filter.Op == dd::StructuredQuery_CompositeFilter_OR) {
    word = " OR ";
  } else {
    auto name = dd::StructuredQuery_CompositeFilter_Operator_name.find(filter.Op);
    return base::Errorf("unsupported composite operator: %s",
                        name == dd::StructuredQuery_CompositeFilter_Operator_name.end()
                            ? std::string()
                            : name->second);
  }
  std::string joined;
  // Children are translated at depth + 1, and empty child conditions are skipped so no connective
  // dangles. For example, OR over an unspecified unary filter and n = 1 gives "(doc.`n` = $p1)".
  for (const std::shared_ptr<dd::StructuredQuery_Filter>& sub : filter.Filters) {
    KIV_ASSIGN_OR_RETURN(std::string condition, FilterCondition(sub.get(), params, depth + 1));
    if (condition.empty()) continue;
    joined += joined.empty() ? condition : word + condition;
  }
  // When every child is empty, the wrapper parentheses are omitted too, so AppendCondition writes
  // no line.
  if (joined.empty()) return std::string();
  return "(" + joined + ")";
}

// One IS_NOT_NULL filter per ordered field other than the document id.
std::vector<std::shared_ptr<dd::StructuredQuery_Filter>> getExistenceFiltersForOrderBy(
    const Orders& orders) {
  std::vector<std::shared_ptr<dd::StructuredQuery_Filter>> filters;
  for (const std::shared_ptr<dd::StructuredQuery_Order>& order : orders) {
    // Null orders and orders on the document id get no existence condition.
    if (!order || IsDocumentID(OrderPath(order.get()))) continue;
    auto unary = std::make_shared<dd::StructuredQuery_UnaryFilter>();
    unary->Op = dd::StructuredQuery_UnaryFilter_IS_NOT_NULL;
    unary->OperandType = dd::StructuredQuery_UnaryFilter_Field{order->Field};
    auto filter = std::make_shared<dd::StructuredQuery_Filter>();
    filter->FilterType = dd::StructuredQuery_Filter_UnaryFilter{unary};
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Appends " AND <condition>" and a line break when the condition is not empty.
void AppendCondition(std::string& text, const std::string& condition) {
  if (condition.empty()) return;
  text += " AND " + condition + "\n";
}

base::Error applyFilter(std::string& text, const dd::StructuredQuery& query, queryParams& params) {
  // The query's own filter and the existence filters are AND-ed in one synthetic composite at
  // depth 0, so the query's filter starts at depth 1. This composite also adds the outer
  // parentheses seen on every filter line.
  auto composite = std::make_shared<dd::StructuredQuery_CompositeFilter>();
  composite->Op = dd::StructuredQuery_CompositeFilter_AND;
  if (query.Where) composite->Filters.push_back(query.Where);
  for (auto& f : getExistenceFiltersForOrderBy(query.OrderBy)) composite->Filters.push_back(f);
  dd::StructuredQuery_Filter filter;
  filter.FilterType = dd::StructuredQuery_Filter_CompositeFilter{composite};
  base::Result<std::string> condition = filterToWhereClauseArgs(&filter, params);
  if (!condition.ok()) return condition.error();
  AppendCondition(text, *condition);
  return base::Error();
}

base::Result<std::string> cursorComparisonToWhereClauseArgs(const dd::StructuredQuery_Order* order,
                                                            const std::shared_ptr<dd::Value>& value,
                                                            const std::string& op,
                                                            queryParams& params) {
  std::string path = OrderPath(order);
  // Mapping __name__ to the stored id property pairs with as_cursor = true below, which turns a
  // reference into the id string.
  if (path == kNameField) path = std::string(kIDField);
  KIV_ASSIGN_OR_RETURN(dbtype::Value parameter, ParameterValue(value, true));
  KIV_ASSIGN_OR_RETURN(std::string p, params.New(std::move(parameter)));
  return Property(path) + " " + op + " $" + p;
}

base::Error applyCursors(std::string& text, const dd::StructuredQuery& query, queryParams& params) {
  // The start cursor is applied before the end cursor, so the start's parameters are numbered
  // first, and each gets its own line.
  for (const auto& [cursor, is_start] :
       {std::pair{query.StartAt.get(), true}, std::pair{query.EndAt.get(), false}}) {
    base::Result<std::string> condition =
        cursorToWhereClauseArgs(query.OrderBy, cursor, is_start, params);
    if (!condition.ok()) return condition.error();
    AppendCondition(text, *condition);
  }
  return base::Error();
}

std::string DirectionWord(dd::StructuredQuery_Direction direction) {
  // An unspecified direction is written as ascending. The word written is the enum's name, e.g.
  // "DESCENDING".
  if (direction == dd::StructuredQuery_DIRECTION_UNSPECIFIED) {
    direction = dd::StructuredQuery_ASCENDING;
  }
  auto name = dd::StructuredQuery_Direction_name.find(direction);
  return name == dd::StructuredQuery_Direction_name.end() ? std::string() : name->second;
}

void applyOrder(std::string& text, const Orders& query_orders) {
  std::vector<std::pair<std::string, dd::StructuredQuery_Direction>> orders;
  bool has_id = false;
  for (const std::shared_ptr<dd::StructuredQuery_Order>& order : query_orders) {
    std::string path = OrderPath(order.get());
    // The id check uses the path before the __name__ rewrite, so an order on either name
    // suppresses the implicit id order.
    has_id = has_id || IsDocumentID(path);
    if (path == kNameField) path = std::string(kIDField);
    orders.emplace_back(std::move(path),
                        order ? order->Direction : dd::StructuredQuery_DIRECTION_UNSPECIFIED);
  }
  // Appending the id makes the order total, since rows that tie on every ordered field still fall
  // in id order.
  if (!has_id) orders.emplace_back(std::string(kIDField), dd::StructuredQuery_ASCENDING);
  std::string clauses;
  for (const auto& [path, direction] : orders) {
    if (!clauses.empty()) clauses += ", ";
    clauses += Property(path) + " " + DirectionWord(direction);
  }
  text += "ORDER BY " + clauses + "\n";
}

base::Error applyOffset(std::string& text, int32_t offset) {
  // Zero means no SKIP line, while a negative offset is refused.
  if (offset < 0) return base::Errorf("offset must be non-negative, got %d", offset);
  if (offset > 0) text += base::Sprintf("SKIP %d\n", offset);
  return base::Error();
}

base::Error applyLimit(std::string& text, int32_t limit) {
  // Zero means no LIMIT line, while a negative limit is refused.
  if (limit < 0) return base::Errorf("limit must be non-negative, got %d", limit);
  if (limit > 0) text += base::Sprintf("LIMIT %d\n", limit);
  return base::Error();
}

void applySelect(std::string& text, const dd::StructuredQuery_Projection* select) {
  // With no projection, or an empty one, the whole property map is returned.
  if (select == nullptr || select->Fields.empty()) {
    text += "RETURN properties(doc) as doc";
    return;
  }
  std::string items;
  // The five system properties are always projected first, whatever fields are selected.
  for (const char* system :
       {"__id__", "__coll_path__", "__store__", "__create_time__", "__update_time__"}) {
    if (!items.empty()) items += ",";
    items += "." + quoteIdent(system);
  }
  for (const std::shared_ptr<dd::StructuredQuery_FieldReference>& field : select->Fields) {
    const std::string path = PathOf(field);
    // __name__ is skipped because __id__ is already among the system properties.
    if (path == kNameField) continue;
    const std::string key = storedFieldKey(path);
    // Each selected field brings its marker property along, e.g. "a" gives .`a` and
    // .`a.__encoded__`.
    items += ",." + quoteIdent(key) + ",." + quoteIdent(key + ".__encoded__");
  }
  text += "RETURN doc {" + items + "} as doc";
}

base::Result<std::string> FilterCondition(const dd::StructuredQuery_Filter* filter,
                                          queryParams& params, int depth) {
  // A null filter yields the empty condition.
  if (filter == nullptr) return std::string();
  if (auto composite = dd::GetCompositeFilter(filter)) {
    // Depth grows only through composites. The refusal comes when a composite is reached at depth
    // 100.
    if (depth >= kMaxFilterDepth) {
      return base::Errorf("filter nested deeper than %d levels", kMaxFilterDepth);
    }
    return CompositeFilterCondition(*composite, params, depth);
  }
  if (auto field = dd::GetFieldFilter(filter)) {
    // A field filter without a field is dropped rather than refused.
    if (!field->Field) return std::string();
    return FieldFilterCondition(*field, params);
  }
  if (auto unary = dd::GetUnaryFilter(filter)) return UnaryFilterCondition(*unary);
  // A filter with no recognised type gives the empty condition.
  return std::string();
}

}  // namespace

base::Result<std::string> filterToWhereClauseArgs(const dd::StructuredQuery_Filter* filter,
                                                  queryParams& params) {
  return FilterCondition(filter, params, 0);
}

std::string cursorOperator(const dd::StructuredQuery_Order* order, bool is_start, bool inclusive) {
  // Only an explicit DESCENDING counts as descending, so an unspecified direction behaves as
  // ascending.
  const bool descending = order != nullptr && order->Direction == dd::StructuredQuery_DESCENDING;
  // Start on ascending gives ">", start on descending gives "<", end on ascending gives "<", and
  // end on descending gives ">".
  std::string op = is_start != descending ? ">" : "<";
  if (inclusive) op += "=";
  return op;
}

base::Result<std::string> cursorToWhereClauseArgs(const Orders& orders, const dd::Cursor* cursor,
                                                  bool is_start, queryParams& params) {
  // A missing cursor, or one with no values, adds no line.
  if (cursor == nullptr || cursor->Values.empty()) return std::string();
  const size_t n = cursor->Values.size();
  // A cursor may cover fewer values than there are orders, never more. The implicit id order is
  // not counted, since orders is the query's own list.
  if (orders.size() < n) {
    return base::Errorf("cursor has %d values but OrderBy has only %d fields", n, orders.size());
  }
  std::string disjunction;
  // Disjunct k requires equality on the first k values and the bound on value k. With values a, b
  // this gives (a op $p1) OR (a = $p2 AND b op $p3). Every term adds its own parameter, so n
  // values need n(n+1)/2 parameters.
  for (size_t k = 0; k < n; ++k) {
    std::string conjunction;
    for (size_t j = 0; j <= k; ++j) {
      const bool last = j == k;
      const std::string op =
          last ? cursorOperator(orders[k].get(), is_start, k == n - 1 && cursor->Before == is_start)
               : "=";
      KIV_ASSIGN_OR_RETURN(std::string term, cursorComparisonToWhereClauseArgs(
                                                 orders[j].get(), cursor->Values[j], op, params));
      conjunction += conjunction.empty() ? term : " AND " + term;
    }
    disjunction += (disjunction.empty() ? "(" : " OR (") + conjunction + ")";
  }
  return "(" + disjunction + ")";
}

base::Result<CypherQuery> constructCypherQuery(const dd::RunQueryRequest& req) {
  std::shared_ptr<dd::StructuredQuery> query = dd::GetStructuredQuery(&req);
  if (!query) return base::New("query type must be a structured query");
  // Only the first collection selector is read, and it must be present.
  if (query->From.empty() || !query->From[0]) {
    return base::New("structured query must select a collection");
  }
  const std::string& coll_id = query->From[0]->CollectionId;

  CypherQuery out;
  // With explain options the statement is prefixed, and analyze selects PROFILE rather than
  // EXPLAIN.
  if (req.ExplainOptions) out.text = req.ExplainOptions->Analyze ? "PROFILE " : "EXPLAIN ";
  out.text +=
      "MATCH (doc:__DOC__:" + quoteIdent(coll_id) + ") WHERE doc.__coll_path__=$coll_path\n";
  // coll_path joins the parent and the collection id with '/', e.g. "stores/s1" and "dashboards"
  // give "stores/s1/dashboards".
  KIV_ASSIGN_OR_RETURN(std::string unused, out.params.add("coll_path", req.Parent + "/" + coll_id));
  (void)unused;

  // This call order fixes both the line order of the statement and the parameter numbering,
  // because every helper appends to the same text and params.
  KIV_RETURN_IF_ERROR(applyFilter(out.text, *query, out.params));
  KIV_RETURN_IF_ERROR(applyCursors(out.text, *query, out.params));
  applyOrder(out.text, query->OrderBy);
  KIV_RETURN_IF_ERROR(applyOffset(out.text, query->Offset));
  KIV_RETURN_IF_ERROR(applyLimit(out.text, query->Limit));
  applySelect(out.text, query->Select.get());
  return out;
}

}  // namespace orvaneclient
