/*
 * Tests constructCypherQuery by building requests from small builder helpers and comparing either
 * the whole statement, one line cut from it, or the parameter map. Request fills in a default
 * parent and collection. ConditionOf and CursorLine run a translation and return only the filter
 * line or the cursor line, or "error: " plus the failure message. The cases cover each operator,
 * the nesting bound, parameter numbering, cursor bounds in both directions, orders, offset and
 * limit, projections, quoting, and refused requests.
 */
#include "libs/docstore/orvaneclient/query_translate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvaneclient {
namespace {

namespace dd = docstoredata;
using FilterPtr = std::shared_ptr<dd::StructuredQuery_Filter>;

// Builds a field reference holding the path exactly as given, with no quoting or conversion.
std::shared_ptr<dd::StructuredQuery_FieldReference> Ref(std::string path) {
  auto ref = std::make_shared<dd::StructuredQuery_FieldReference>();
  ref->FieldPath = std::move(path);
  return ref;
}

// Wraps a field filter in the filter variant that the translator reads.
FilterPtr Field(std::string path, dd::StructuredQuery_FieldFilter_Operator op,
                std::shared_ptr<dd::Value> value) {
  auto f = std::make_shared<dd::StructuredQuery_FieldFilter>();
  f->Field = Ref(std::move(path));
  f->Op = op;
  f->Value = std::move(value);
  auto filter = std::make_shared<dd::StructuredQuery_Filter>();
  filter->FilterType = dd::StructuredQuery_Filter_FieldFilter{f};
  return filter;
}

// Wraps a unary filter on one field in the filter variant.
FilterPtr Unary(std::string path, dd::StructuredQuery_UnaryFilter_Operator op) {
  auto u = std::make_shared<dd::StructuredQuery_UnaryFilter>();
  u->Op = op;
  u->OperandType = dd::StructuredQuery_UnaryFilter_Field{Ref(std::move(path))};
  auto filter = std::make_shared<dd::StructuredQuery_Filter>();
  filter->FilterType = dd::StructuredQuery_Filter_UnaryFilter{u};
  return filter;
}

// Wraps the child filters in an AND or OR composite, keeping their order.
FilterPtr Composite(dd::StructuredQuery_CompositeFilter_Operator op,
                    std::vector<FilterPtr> filters) {
  auto c = std::make_shared<dd::StructuredQuery_CompositeFilter>();
  c->Op = op;
  c->Filters = std::move(filters);
  auto filter = std::make_shared<dd::StructuredQuery_Filter>();
  filter->FilterType = dd::StructuredQuery_Filter_CompositeFilter{c};
  return filter;
}

// Builds one order on the field path with the given direction.
std::shared_ptr<dd::StructuredQuery_Order> Order(std::string path,
                                                 dd::StructuredQuery_Direction direction) {
  auto order = std::make_shared<dd::StructuredQuery_Order>();
  order->Field = Ref(std::move(path));
  order->Direction = direction;
  return order;
}

// before selects the inclusive side for a start cursor and the exclusive side for an end cursor.
std::shared_ptr<dd::Cursor> Cursor(std::vector<std::shared_ptr<dd::Value>> values, bool before) {
  auto cursor = std::make_shared<dd::Cursor>();
  cursor->Values = std::move(values);
  cursor->Before = before;
  return cursor;
}

// A request over the collection "dashboards" below the store s1.
dd::RunQueryRequest Request(std::shared_ptr<dd::StructuredQuery> query) {
  auto selector = std::make_shared<dd::StructuredQuery_CollectionSelector>();
  selector->CollectionId = "dashboards";
  // The default selector is used only when From is empty, so a test can supply its own collection
  // id.
  if (query->From.empty()) query->From.push_back(selector);
  dd::RunQueryRequest req;
  req.Parent = "stores/s1";
  req.QueryType = dd::RunQueryRequest_StructuredQuery{std::move(query)};
  return req;
}

// A failed translation is recorded, and an empty query is returned so the test's later comparisons
// also fail instead of reading an error.
CypherQuery MustTranslate(const dd::RunQueryRequest& req) {
  base::Result<CypherQuery> got = constructCypherQuery(req);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? *got : CypherQuery();
}

TEST(ConstructCypherQueryTest, AccessibleDocumentsQuery) {
  auto query = std::make_shared<dd::StructuredQuery>();
  // The outer AND of the query's own filter sits inside the translator's synthetic AND, which
  // produces the double opening parenthesis in the expected text.
  query->Where = Composite(
      dd::StructuredQuery_CompositeFilter_AND,
      {Field("deployment_id", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewStringValue("d1")),
       Composite(
           dd::StructuredQuery_CompositeFilter_OR,
           {Field("private", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewBooleanValue(false)),
            Field("policy_principals", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY,
                  dd::NewArrayValue(
                      {dd::NewStringValue("user:alice"), dd::NewStringValue("group:kiv")}))})});
  CypherQuery got = MustTranslate(Request(query));
  EXPECT_EQ(got.text,
            "MATCH (doc:__DOC__:`dashboards`) WHERE doc.__coll_path__=$coll_path\n"
            " AND ((doc.`deployment_id` = $p1 AND (doc.`private` = $p2 OR any(v IN $p3 WHERE v IN "
            "doc.`policy_principals`))))\n"
            "ORDER BY doc.`__id__` ASCENDING\n"
            "RETURN properties(doc) as doc");
  // Parameters follow depth-first order through the filter, and the array of the contains-any
  // filter becomes one list parameter.
  EXPECT_EQ(got.params.map(), (dbtype::Map{{"coll_path", "stores/s1/dashboards"},
                                           {"p1", "d1"},
                                           {"p2", false},
                                           {"p3", dbtype::List{"user:alice", "group:kiv"}}}));
}

TEST(ConstructCypherQueryTest, OrderCursorOffsetLimitAndProjection) {
  // The timestamp is expected to arrive as a DateTime parameter of the same instant.
  const dd::Timestamp t = dd::Timestamp(std::chrono::nanoseconds(1765800000123456789));
  auto query = std::make_shared<dd::StructuredQuery>();
  query->Where =
      Field("deployment_id", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewStringValue("d1"));
  // Both orders are descending, and the __name__ order becomes the id order, so no implicit id
  // order is appended.
  query->OrderBy = {Order("update_time", dd::StructuredQuery_DESCENDING),
                    Order("__name__", dd::StructuredQuery_DESCENDING)};
  // before = false on a start cursor means "start after", giving strict "<" bounds on descending
  // orders. The reference value becomes its id "dash7" in p4.
  query->StartAt = Cursor(
      {dd::NewTimestampValue(t), dd::NewReferenceValue("stores/s1/dashboards/dash7")}, false);
  query->Offset = 20;
  query->Limit = 10;
  query->Select = std::make_shared<dd::StructuredQuery_Projection>();
  query->Select->Fields = {Ref("data.title")};
  CypherQuery got = MustTranslate(Request(query));
  // The existence condition for update_time shares the filter line with the Where condition, and
  // none is added for __name__. The timestamp appears twice, as p2 and p3, because each disjunct
  // registers its own copy.
  EXPECT_EQ(got.text,
            "MATCH (doc:__DOC__:`dashboards`) WHERE doc.__coll_path__=$coll_path\n"
            " AND (doc.`deployment_id` = $p1 AND (doc.`update_time` IS NOT NULL OR "
            "doc.`update_time.__encoded__` <> 'null'))\n"
            " AND ((doc.`update_time` < $p2) OR (doc.`update_time` = $p3 AND doc.`__id__` < "
            "$p4))\n"
            "ORDER BY doc.`update_time` DESCENDING, doc.`__id__` DESCENDING\n"
            "SKIP 20\n"
            "LIMIT 10\n"
            "RETURN doc {.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__update_"
            "time__`,.`data.title`,.`data.title.__encoded__`} as doc");
  EXPECT_EQ(got.params.map(), (dbtype::Map{{"coll_path", "stores/s1/dashboards"},
                                           {"p1", "d1"},
                                           {"p2", dbtype::DateTime(t)},
                                           {"p3", dbtype::DateTime(t)},
                                           {"p4", "dash7"}}));
}

// An empty query still gets the collection-path condition and the implicit id order, with no
// filter line.
TEST(ConstructCypherQueryTest, PlainQueryOrdersByIdAndReturnsProperties) {
  CypherQuery got = MustTranslate(Request(std::make_shared<dd::StructuredQuery>()));
  EXPECT_EQ(got.text,
            "MATCH (doc:__DOC__:`dashboards`) WHERE doc.__coll_path__=$coll_path\n"
            "ORDER BY doc.`__id__` ASCENDING\n"
            "RETURN properties(doc) as doc");
  EXPECT_EQ(got.params.map(), (dbtype::Map{{"coll_path", "stores/s1/dashboards"}}));
}

TEST(ConstructCypherQueryTest, ExplainAndProfilePrefixes) {
  // Both prefixes are checked, each on a fresh request.
  for (bool analyze : {false, true}) {
    dd::RunQueryRequest req = Request(std::make_shared<dd::StructuredQuery>());
    req.ExplainOptions = std::make_shared<dd::ExplainOptions>();
    req.ExplainOptions->Analyze = analyze;
    EXPECT_TRUE(MustTranslate(req).text.starts_with(analyze ? "PROFILE MATCH (doc:__DOC__"
                                                            : "EXPLAIN MATCH (doc:__DOC__"));
  }
}

// The condition line of a query whose only filter is `where`, or the failure.
std::string ConditionOf(FilterPtr where) {
  auto query = std::make_shared<dd::StructuredQuery>();
  query->Where = std::move(where);
  base::Result<CypherQuery> got = constructCypherQuery(Request(query));
  if (!got.ok()) return "error: " + got.error().Message();
  const std::string& text = got->text;
  // The condition line is the second line. Its five-character " AND " prefix is cut off, and a
  // missing condition line gives "".
  size_t start = text.find('\n') + 1;
  if (!text.substr(start).starts_with(" AND ")) return "";
  return text.substr(start + 5, text.find('\n', start) - start - 5);
}

// Every case is its own query, so each value is $p1, and each expected text carries the outer
// parentheses of the synthetic AND.
TEST(FilterTranslationTest, Operators) {
  auto one = dd::NewIntegerValue(1);
  auto list = dd::NewArrayValue({dd::NewIntegerValue(1), dd::NewIntegerValue(2)});
  struct Case {
    FilterPtr filter;
    std::string want;
  } cases[] = {
      {Field("n", dd::StructuredQuery_FieldFilter_LESS_THAN, one), "(doc.`n` < $p1)"},
      {Field("n", dd::StructuredQuery_FieldFilter_LESS_THAN_OR_EQUAL, one), "(doc.`n` <= $p1)"},
      {Field("n", dd::StructuredQuery_FieldFilter_GREATER_THAN, one), "(doc.`n` > $p1)"},
      {Field("n", dd::StructuredQuery_FieldFilter_GREATER_THAN_OR_EQUAL, one), "(doc.`n` >= $p1)"},
      {Field("n", dd::StructuredQuery_FieldFilter_EQUAL, one), "(doc.`n` = $p1)"},
      {Field("n", dd::StructuredQuery_FieldFilter_NOT_EQUAL, one), "(doc.`n` <> $p1)"},
      {Field("tags", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS, one), "(($p1 IN doc.`tags`))"},
      {Field("n", dd::StructuredQuery_FieldFilter_IN, list), "((doc.`n` IN $p1))"},
      {Field("tags", dd::StructuredQuery_FieldFilter_ARRAY_CONTAINS_ANY, list),
       "(any(v IN $p1 WHERE v IN doc.`tags`))"},
      {Field("n", dd::StructuredQuery_FieldFilter_NOT_IN, list), "((NOT doc.`n` IN $p1))"},
      {Field("n", dd::StructuredQuery_FieldFilter_OPERATOR_UNSPECIFIED, one),
       "error: unsupported operator: OPERATOR_UNSPECIFIED"},
      {Field("n", static_cast<dd::StructuredQuery_FieldFilter_Operator>(42), one),
       "error: unsupported operator: "},
      {Unary("x", dd::StructuredQuery_UnaryFilter_IS_NAN),
       "((CASE WHEN doc.`x` IS :: FLOAT THEN isNaN(doc.`x`) ELSE false END))"},
      {Unary("f", dd::StructuredQuery_UnaryFilter_IS_NULL), "(doc.`f.__encoded__` = 'null')"},
      {Unary("x", dd::StructuredQuery_UnaryFilter_IS_NOT_NAN),
       "((NOT (CASE WHEN doc.`x` IS :: FLOAT THEN isNaN(doc.`x`) ELSE false END) OR "
       "doc.`x.__encoded__` IS NOT NULL))"},
      {Unary("f", dd::StructuredQuery_UnaryFilter_IS_NOT_NULL),
       "((doc.`f` IS NOT NULL OR doc.`f.__encoded__` <> 'null'))"},
      // An unspecified unary operator contributes nothing, also inside a composite.
      {Unary("f", dd::StructuredQuery_UnaryFilter_OPERATOR_UNSPECIFIED), ""},
      {Composite(dd::StructuredQuery_CompositeFilter_OR,
                 {Unary("f", dd::StructuredQuery_UnaryFilter_OPERATOR_UNSPECIFIED),
                  Field("n", dd::StructuredQuery_FieldFilter_EQUAL, one)}),
       "((doc.`n` = $p1))"},
      {Composite(dd::StructuredQuery_CompositeFilter_OPERATOR_UNSPECIFIED,
                 {Field("n", dd::StructuredQuery_FieldFilter_EQUAL, one)}),
       "error: unsupported composite operator: OPERATOR_UNSPECIFIED"},
      // Identifiers are quoted; quoted field paths name the stored dotted key.
      {Field("a`b", dd::StructuredQuery_FieldFilter_EQUAL, one), "(doc.`a``b` = $p1)"},
      {Field("data.`first name`", dd::StructuredQuery_FieldFilter_EQUAL, one),
       "(doc.`data.first name` = $p1)"},
      {Unary("`a-b`", dd::StructuredQuery_UnaryFilter_IS_NULL), "(doc.`a-b.__encoded__` = 'null')"},
  };
  // The unknown-operator case 42 expects an empty name after the colon, and backquotes inside
  // paths are doubled.
  for (const Case& c : cases) EXPECT_EQ(ConditionOf(c.filter), c.want);
}

// Two hundred nested ANDs pass the bound of 100, so translation stops with the nesting error.
TEST(FilterTranslationTest, DeepNestingIsRefused) {
  FilterPtr filter = Field("n", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewIntegerValue(1));
  for (int i = 0; i < 200; ++i)
    filter = Composite(dd::StructuredQuery_CompositeFilter_AND, {filter});
  EXPECT_EQ(ConditionOf(filter), "error: filter nested deeper than 100 levels");
}

// Filter values come first in depth-first order (x, y, z), then the start cursor's value, then the
// end cursor's.
TEST(FilterTranslationTest, ParametersFollowDepthFirstOrder) {
  auto query = std::make_shared<dd::StructuredQuery>();
  query->Where = Composite(
      dd::StructuredQuery_CompositeFilter_OR,
      {Composite(dd::StructuredQuery_CompositeFilter_AND,
                 {Field("a", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewStringValue("x")),
                  Field("b", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewStringValue("y"))}),
       Field("c", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewStringValue("z"))});
  query->StartAt = Cursor({dd::NewIntegerValue(5)}, true);
  query->EndAt = Cursor({dd::NewIntegerValue(9)}, true);
  query->OrderBy = {Order("n", dd::StructuredQuery_ASCENDING)};
  CypherQuery got = MustTranslate(Request(query));
  EXPECT_EQ(got.params.map(), (dbtype::Map{{"coll_path", "stores/s1/dashboards"},
                                           {"p1", "x"},
                                           {"p2", "y"},
                                           {"p3", "z"},
                                           {"p4", 5},
                                           {"p5", 9}}));
  // The start cursor with before = true is "start at" (>=), and the end cursor with before = true
  // is "end before" (<).
  EXPECT_NE(got.text.find(" AND ((doc.`n` >= $p4))\n AND ((doc.`n` < $p5))\n"), std::string::npos)
      << got.text;
}

// Null and reference values flatten to markers only, so both filter parameters are null.
TEST(FilterTranslationTest, ValuesThatFlattenToMarkersPassNull) {
  auto query = std::make_shared<dd::StructuredQuery>();
  query->Where = Composite(
      dd::StructuredQuery_CompositeFilter_AND,
      {Field("a", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewNullValue()),
       Field("b", dd::StructuredQuery_FieldFilter_EQUAL, dd::NewReferenceValue("stores/s1/c/d"))});
  CypherQuery got = MustTranslate(Request(query));
  EXPECT_EQ(got.params.map(),
            (dbtype::Map{{"coll_path", "stores/s1/dashboards"}, {"p1", nullptr}, {"p2", nullptr}}));
}

// The cursor line of a query with these orders and start or end cursor.
std::string CursorLine(std::vector<std::shared_ptr<dd::StructuredQuery_Order>> orders,
                       std::shared_ptr<dd::Cursor> start, std::shared_ptr<dd::Cursor> end) {
  auto query = std::make_shared<dd::StructuredQuery>();
  query->OrderBy = std::move(orders);
  query->StartAt = std::move(start);
  query->EndAt = std::move(end);
  base::Result<CypherQuery> got = constructCypherQuery(Request(query));
  if (!got.ok()) return "error: " + got.error().Message();
  // Line 2 is the existence condition of the ordered fields; line 3 the cursor.
  size_t start_of_line = 0;
  // Each pass moves past one line break, so after two passes start_of_line points at the third
  // line. That is the cursor line only when the ordered field adds an existence line, as the
  // fields used here do.
  for (int line = 0; line < 2; ++line) start_of_line = got->text.find('\n', start_of_line) + 1;
  return got->text.substr(start_of_line, got->text.find('\n', start_of_line) - start_of_line);
}

// With one value, the single term is the last one, so the inclusive rule decides every case across
// all eight combinations of direction, side and before.
TEST(CursorTranslationTest, BoundsAndDirections) {
  auto asc = Order("n", dd::StructuredQuery_ASCENDING);
  auto desc = Order("n", dd::StructuredQuery_DESCENDING);
  // Each call returns a fresh value vector, so no two cursors share a vector.
  auto v = [] { return std::vector<std::shared_ptr<dd::Value>>{dd::NewIntegerValue(1)}; };
  struct Case {
    std::shared_ptr<dd::StructuredQuery_Order> order;
    bool start;
    bool before;
    std::string want;
  } cases[] = {
      {asc, true, true, " AND ((doc.`n` >= $p1))"},    // start at
      {asc, true, false, " AND ((doc.`n` > $p1))"},    // start after
      {asc, false, true, " AND ((doc.`n` < $p1))"},    // end before
      {asc, false, false, " AND ((doc.`n` <= $p1))"},  // end at
      {desc, true, true, " AND ((doc.`n` <= $p1))"},
      {desc, true, false, " AND ((doc.`n` < $p1))"},
      {desc, false, true, " AND ((doc.`n` > $p1))"},
      {desc, false, false, " AND ((doc.`n` >= $p1))"},
  };
  for (const Case& c : cases) {
    auto cursor = Cursor(v(), c.before);
    // The same cursor goes to the start or end slot depending on the case, and the other slot is
    // left null.
    EXPECT_EQ(CursorLine({c.order}, c.start ? cursor : nullptr, c.start ? nullptr : cursor), c.want)
        << c.start << c.before;
  }
}

// Three values give disjuncts of one, two and three terms, so six parameters in total. The
// unspecified direction on b behaves as ascending, in both the operators and the ORDER BY.
TEST(CursorTranslationTest, ThreeValuesMakeSixParameters) {
  auto query = std::make_shared<dd::StructuredQuery>();
  query->OrderBy = {Order("a", dd::StructuredQuery_ASCENDING),
                    Order("b", dd::StructuredQuery_DIRECTION_UNSPECIFIED),
                    Order("__name__", dd::StructuredQuery_ASCENDING)};
  query->StartAt = Cursor({dd::NewIntegerValue(1), dd::NewStringValue("x"),
                           dd::NewReferenceValue("stores/s1/dashboards/d9")},
                          true);
  CypherQuery got = MustTranslate(Request(query));
  EXPECT_NE(got.text.find(" AND ((doc.`a` > $p1) OR (doc.`a` = $p2 AND doc.`b` > $p3) OR "
                          "(doc.`a` = $p4 AND doc.`b` = $p5 AND doc.`__id__` >= $p6))\n"),
            std::string::npos)
      << got.text;
  // The __name__ cursor value is a reference, and it is turned into the bare id "d9".
  EXPECT_EQ(got.params.map().at("p6"), dbtype::Value("d9"));
  // The order already ends on the id, so no further id order is appended.
  EXPECT_NE(got.text.find("ORDER BY doc.`a` ASCENDING, doc.`b` ASCENDING, doc.`__id__` "
                          "ASCENDING\n"),
            std::string::npos)
      << got.text;
}

TEST(CursorTranslationTest, MoreValuesThanOrdersFails) {
  // The implicit order on the id does not count.
  EXPECT_EQ(CursorLine({Order("n", dd::StructuredQuery_ASCENDING)},
                       Cursor({dd::NewIntegerValue(1), dd::NewIntegerValue(2)}, true), nullptr),
            "error: cursor has 2 values but OrderBy has only 1 fields");
}

// Each case is compared with the text after the MATCH line, or with the failure message.
TEST(ConstructCypherQueryTest, OrdersAndBounds) {
  struct Case {
    std::vector<std::shared_ptr<dd::StructuredQuery_Order>> orders;
    int32_t offset = 0;
    int32_t limit = 0;
    std::string want;  // the text after the MATCH line, or the failure
  } cases[] = {
      // An order on the id adds no existence condition and no implicit id order.
      {{Order("__name__", dd::StructuredQuery_DESCENDING)},
       0,
       0,
       "ORDER BY doc.`__id__` DESCENDING\nRETURN properties(doc) as doc"},
      {{Order("__id__", dd::StructuredQuery_DIRECTION_UNSPECIFIED)},
       0,
       0,
       "ORDER BY doc.`__id__` ASCENDING\nRETURN properties(doc) as doc"},
      {{Order("title", dd::StructuredQuery_DIRECTION_UNSPECIFIED)},
       0,
       0,
       " AND ((doc.`title` IS NOT NULL OR doc.`title.__encoded__` <> 'null'))\n"
       "ORDER BY doc.`title` ASCENDING, doc.`__id__` ASCENDING\nRETURN properties(doc) as doc"},
      {{}, 0, 5, "ORDER BY doc.`__id__` ASCENDING\nLIMIT 5\nRETURN properties(doc) as doc"},
      {{}, 3, 0, "ORDER BY doc.`__id__` ASCENDING\nSKIP 3\nRETURN properties(doc) as doc"},
      {{}, -1, 0, "error: offset must be non-negative, got -1"},
      {{}, 0, -1, "error: limit must be non-negative, got -1"},
  };
  for (const Case& c : cases) {
    auto query = std::make_shared<dd::StructuredQuery>();
    query->OrderBy = c.orders;
    query->Offset = c.offset;
    query->Limit = c.limit;
    base::Result<CypherQuery> got = constructCypherQuery(Request(query));
    // Cutting at the first line break drops the MATCH line, so the expected text starts with the
    // filter line when one exists.
    std::string text =
        got.ok() ? got->text.substr(got->text.find('\n') + 1) : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want);
  }
}

// Each case's expected text is the last line of the statement, which is the RETURN clause.
TEST(ConstructCypherQueryTest, Projections) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{}, "RETURN properties(doc) as doc"},
      {{"__name__"},
       "RETURN doc {.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__update_time__`"
       "} as doc"},
      {{"a", "`x.y`"},
       "RETURN doc {.`__id__`,.`__coll_path__`,.`__store__`,.`__create_time__`,.`__update_time__`"
       ",.`a`,.`a.__encoded__`,.`x.y`,.`x.y.__encoded__`} as doc"},
  };
  for (const Case& c : cases) {
    auto query = std::make_shared<dd::StructuredQuery>();
    query->Select = std::make_shared<dd::StructuredQuery_Projection>();
    for (const std::string& f : c.fields) query->Select->Fields.push_back(Ref(f));
    CypherQuery got = MustTranslate(Request(query));
    // The RETURN clause has no trailing line break, so the text after the last '\n' is the whole
    // clause.
    EXPECT_EQ(got.text.substr(got.text.rfind('\n') + 1), c.want);
  }
}

// The collection id contains a backquote and statement words. Doubling the backquote keeps all of
// it inside one quoted label.
TEST(ConstructCypherQueryTest, CollectionIdIsQuoted) {
  auto query = std::make_shared<dd::StructuredQuery>();
  auto selector = std::make_shared<dd::StructuredQuery_CollectionSelector>();
  selector->CollectionId = "we`ird) DETACH DELETE doc //";
  query->From.push_back(selector);
  CypherQuery got = MustTranslate(Request(query));
  EXPECT_TRUE(got.text.starts_with(
      "MATCH (doc:__DOC__:`we``ird) DETACH DELETE doc //`) WHERE doc.__coll_path__=$coll_path\n"))
      << got.text;
  // The parameter carries the collection id as given, unescaped, because parameters are not part
  // of the statement text.
  EXPECT_EQ(got.params.map().at("coll_path"),
            dbtype::Value("stores/s1/we`ird) DETACH DELETE doc //"));
}

TEST(ConstructCypherQueryTest, RefusesRequestsWithoutAStructuredQueryOrCollection) {
  dd::RunQueryRequest no_query;
  // A request with no query type is refused.
  EXPECT_FALSE(constructCypherQuery(no_query).ok());
  dd::RunQueryRequest no_selector;
  no_selector.QueryType =
      dd::RunQueryRequest_StructuredQuery{std::make_shared<dd::StructuredQuery>()};
  // A structured query with no collection selector is refused, because Request is not used to fill
  // one in.
  EXPECT_FALSE(constructCypherQuery(no_selector).ok());
}

}  // namespace
}  // namespace orvaneclient
