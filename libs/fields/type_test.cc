/*
 * Checks how TypeOf describes C++ types: the kind and printed name of each, which are nullable,
 * record fields with their tags and embedding, zero-value tests, and container access through
 * TypeOps. It also checks that Any keeps its own copy of a value. FieldByIndex, TypeOps and Any
 * each work on the test's own values through untyped pointers.
 */
#include "libs/fields/type.h"

#include <gtest/gtest.h>

namespace fields {
namespace {

struct Inner {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (N))

struct WithZero {
  int V = 0;
  bool IsZero() const { return V == 42; }
};
BOOST_DESCRIBE_STRUCT(WithZero, (), (V))

class Rec : public Inner {
 public:
  std::string S;
  std::shared_ptr<Inner> P;

 private:
  double hidden = 0;
  BOOST_DESCRIBE_CLASS(Rec, (Inner), (S, P), (), (hidden))
};
// The tag strings go to the described public members in order: the first to S, the second to P,
// which marks P as embedded.
KIV_FIELD_TAGS(Rec, R"(docstore:"s" json:"s")", R"(embed:"")")

TEST(TypeOf, KindsAndNames) {
  struct Case {
    const Type* type;
    Kind kind;
    std::string name;
  };
  // An optional vector stays a list, though a nullable one, while other optionals count as
  // pointers; vector<bool> and std::function are unsupported.
  const Case cases[] = {
      {TypeOf<bool>(), Kind::kBool, "bool"},
      {TypeOf<int8_t>(), Kind::kInt, "int8"},
      {TypeOf<long long>(), Kind::kInt, "int64"},
      {TypeOf<uint32_t>(), Kind::kUint, "uint32"},
      {TypeOf<size_t>(), Kind::kUint, "uint64"},
      {TypeOf<float>(), Kind::kFloat, "float32"},
      {TypeOf<std::string>(), Kind::kString, "string"},
      {TypeOf<std::vector<int>>(), Kind::kList, "[]int32"},
      {TypeOf<std::optional<std::vector<int>>>(), Kind::kList, "[]int32"},
      {TypeOf<std::array<bool, 3>>(), Kind::kArray, "[3]bool"},
      {TypeOf<std::map<std::string, double>>(), Kind::kMap, "map[string]float64"},
      {TypeOf<std::shared_ptr<Inner>>(), Kind::kPointer, "*fields::Inner"},
      {TypeOf<std::optional<int>>(), Kind::kPointer, "*int32"},
      {TypeOf<std::optional<std::vector<uint8_t>>>(), Kind::kPointer, "*[]uint8"},
      {TypeOf<Any>(), Kind::kAny, "interface {}"},
      {TypeOf<Inner>(), Kind::kStruct, "fields::Inner"},
      {TypeOf<std::vector<bool>>(), Kind::kUnsupported, ""},
      {TypeOf<std::function<void()>>(), Kind::kUnsupported, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->kind(), c.kind) << c.name;
    // Unsupported cases carry no name, so for them only the kind is checked.
    if (!c.name.empty()) {
      EXPECT_EQ(c.type->name(), c.name);
    }
  }
  EXPECT_TRUE(TypeOf<std::optional<std::vector<int>>>()->nullable());
  EXPECT_FALSE(TypeOf<std::vector<int>>()->nullable());
}

TEST(TypeOf, RecordFields) {
  const auto& f = TypeOf<Rec>()->fields();
  // The base Inner comes first as an embedded field, then S and P, then the private hidden, which
  // is not exported.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].name, "Inner");
  EXPECT_TRUE(f[0].embedded && f[0].exported);
  EXPECT_EQ(f[1].name, "S");
  EXPECT_EQ(f[1].tag, R"(docstore:"s" json:"s")");
  EXPECT_TRUE(f[2].embedded);
  EXPECT_EQ(f[3].name, "hidden");
  EXPECT_FALSE(f[3].exported);

  Rec r;
  r.N = 3;
  // Path {0, 0} means field 0 (the embedded Inner), then its field 0, N, which reaches r.N.
  EXPECT_EQ(*static_cast<int*>(FieldByIndex(&r, TypeOf<Rec>(), {0, 0}, false).first), 3);
  // Through an absent embedded pointer: nothing, unless allocation is asked for.
  EXPECT_EQ(FieldByIndex(&r, TypeOf<Rec>(), {2, 0}, false).first, nullptr);
  // Asking for allocation fills the empty P with a new Inner and returns the address of its N.
  void* n = FieldByIndex(&r, TypeOf<Rec>(), {2, 0}, true).first;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, &r.P->N);
}

TEST(TypeOf, ZeroValues) {
  double minus_zero = -0.0;
  double zero = 0.0;
  std::vector<int> empty;
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> present = std::vector<int>();
  Inner inner;
  Inner inner_set{1};
  WithZero wz{42};
  EXPECT_TRUE(TypeOf<double>()->IsZeroValue(&zero));
  // -0.0 == 0.0 holds in C++, so this shows the zero test is not a plain comparison.
  EXPECT_FALSE(TypeOf<double>()->IsZeroValue(&minus_zero));
  // Only an absent optional counts as zero; an empty vector, with or without an optional around
  // it, does not.
  EXPECT_FALSE(TypeOf<std::vector<int>>()->IsZeroValue(&empty));
  EXPECT_TRUE(TypeOf<std::optional<std::vector<int>>>()->IsZeroValue(&absent));
  EXPECT_FALSE(TypeOf<std::optional<std::vector<int>>>()->IsZeroValue(&present));
  EXPECT_TRUE(TypeOf<Inner>()->IsZeroValue(&inner));
  EXPECT_FALSE(TypeOf<Inner>()->IsZeroValue(&inner_set));
  EXPECT_TRUE(TypeOf<WithZero>()->HasIsZero());
  EXPECT_TRUE(TypeOf<WithZero>()->CallIsZero(&wz));
  EXPECT_FALSE(TypeOf<Inner>()->HasIsZero());
}

TEST(TypeOf, ContainerOps) {
  std::optional<std::vector<int>> list;
  const TypeOps& ops = TypeOf<decltype(list)>()->ops();
  EXPECT_TRUE(ops.is_null(&list));
  // Resizing an absent optional first gives it a value.
  ops.resize(&list, 2);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  *static_cast<int*>(ops.index(&list, 1)) = 5;
  EXPECT_EQ((*list)[1], 5);
  ops.set_null(&list);
  EXPECT_FALSE(list.has_value());

  std::map<std::string, int> m;
  const TypeOps& mops = TypeOf<decltype(m)>()->ops();
  int v = 9;
  mops.store(&m, "k", &v);
  std::vector<std::string> keys;
  mops.for_each(&m, [&](const std::string& k, const void* p) {
    keys.push_back(k + "=" + std::to_string(*static_cast<const int*>(p)));
  });
  EXPECT_EQ(keys, std::vector<std::string>({"k=9"}));
}

TEST(Any, HoldsAndCopies) {
  Any empty;
  EXPECT_FALSE(empty.has_value());
  Any text = "x";
  ASSERT_NE(text.As<std::string>(), nullptr);
  EXPECT_EQ(*text.As<std::string>(), "x");
  EXPECT_EQ(text.As<int>(), nullptr);
  int64_t n = 4;
  // Copies the int64 at that address, so the later change to n does not show in copy.
  Any copy = Any::FromAddress(&n, TypeOf<int64_t>());
  n = 5;
  EXPECT_EQ(*copy.As<int64_t>(), 4);
}

}  // namespace
}  // namespace fields
