// PackStream against Boost.JSON and memcpy on the same data: a batch of 1,000 rows of mixed
// scalars, one 10 MiB string, and a two-level map of 10,000 entries. Each case packs and unpacks
// (into dbtype::Value, and as a bare marker walk), and serialises and parses the equivalent JSON.
// Throughput counters are in bytes of the encoded form.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "orvane/internal/packstream/values.h"

namespace {

using orvane::dbtype::List;
using orvane::dbtype::Map;
using orvane::dbtype::Value;
namespace packstream = orvane::packstream;
namespace json = boost::json;

// Pack and every decoder below use these same rules, so the bytes always decode under the settings
// they were written with.
constexpr packstream::ValueRules kRules{5, true};

Value Rows() {
  List rows;
  for (int i = 0; i < 1000; ++i) {
    // Each row holds eight mixed values. int64_t{i} << 40 needs more than 32 bits for every i
    // above 0 (for example, 3 << 40 = 3,298,534,883,328), and -i * 1000 is negative.
    rows.push_back(List{i, i * 1.5, "name-" + std::to_string(i), i % 2 == 0, Value(), -i * 1000,
                        "a somewhat longer text value " + std::to_string(i), int64_t{i} << 40});
  }
  return rows;
}

// 10 << 20 is 10,485,760 characters.
Value BigString() { return std::string(10 << 20, 'x'); }

// 100 groups of 100 keys give 10,000 entries. Even keys hold integers and odd keys hold strings:
// in group2, key4 is 204 and key5 is "value5".
Value DeepMap() {
  Map outer;
  for (int i = 0; i < 100; ++i) {
    Map inner;
    for (int j = 0; j < 100; ++j) {
      const std::string key = "key" + std::to_string(j);
      if (j % 2 == 0) {
        inner.emplace(key, i * 100 + j);
      } else {
        inner.emplace(key, "value" + std::to_string(j));
      }
    }
    outer.emplace("group" + std::to_string(i), std::move(inner));
  }
  return outer;
}

// Builds a JSON tree of the same shape. Any value not matched by the earlier cases is taken as a
// map.
json::value ToJson(const Value& v) {
  if (v.is_null()) return nullptr;
  if (const bool* b = v.Get<bool>()) return *b;
  if (const int64_t* i = v.Get<int64_t>()) return *i;
  if (const double* d = v.Get<double>()) return *d;
  if (const std::string* s = v.Get<std::string>()) return json::string(*s);
  if (const List* l = v.Get<List>()) {
    json::array a;
    a.reserve(l->size());
    for (const Value& e : *l) a.push_back(ToJson(e));
    return a;
  }
  const Map* m = v.Get<Map>();
  json::object o;
  for (const auto& [k, e] : *m) o.emplace(k, ToJson(e));
  return o;
}

std::vector<uint8_t> Pack(const Value& v) {
  packstream::Packer p;
  p.Begin({});
  packstream::ValueWriter w(p, kRules, true, nullptr);
  w.Write(v);
  return p.End().buf;
}

// Walks every marker and copies every text out, building nothing else.
void Walk(packstream::Unpacker& u, int64_t* sink) {
  u.Next();
  switch (u.Curr()) {
    case packstream::PackedInt:
      *sink += u.Int();
      break;
    case packstream::PackedFloat:
      *sink += static_cast<int64_t>(u.Float());
      break;
    case packstream::PackedStr:
      *sink += static_cast<int64_t>(u.String().size());
      break;
    case packstream::PackedArray:
      for (uint32_t n = u.Len(); n > 0; --n) Walk(u, sink);
      break;
    case packstream::PackedMap:
      for (uint32_t n = u.Len(); n > 0; --n) {
        Walk(u, sink);
        Walk(u, sink);
      }
      break;
    default:
      break;
  }
}

const Value& Data(int which) {
  // The values are built once, on first use, and never freed, so their setup cost stays out of
  // every timed loop.
  static const Value* const kData[] = {new Value(Rows()), new Value(BigString()),
                                       new Value(DeepMap())};
  return *kData[which];
}

void BM_PackStreamPack(benchmark::State& state) {
  const Value& v = Data(static_cast<int>(state.range(0)));
  packstream::Packer p;
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    // The previous buffer is cleared and handed back to Begin. After the loop, buf holds the last
    // encoding, whose size gives the byte count.
    buf.clear();
    p.Begin(std::move(buf));
    packstream::ValueWriter w(p, kRules, true, nullptr);
    w.Write(v);
    buf = p.End().buf;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_PackStreamUnpack(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Pack(Data(static_cast<int>(state.range(0))));
  packstream::Unpacker u;
  base::Error err;
  for (auto _ : state) {
    // Rewinds to the start of the same bytes on each iteration.
    u.Reset(bytes);
    packstream::ValueReader r(u, kRules, &err);
    Value v = r.ReadNext();
    benchmark::DoNotOptimize(v);
  }
  // Errors are checked once after the loop, which keeps the check out of the timed path.
  if (u.Err() || err) state.SkipWithError("decoding failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PackStreamWalk(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Pack(Data(static_cast<int>(state.range(0))));
  packstream::Unpacker u;
  for (auto _ : state) {
    u.Reset(bytes);
    int64_t sink = 0;
    Walk(u, &sink);
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_JsonSerialize(benchmark::State& state) {
  // The conversion happens outside the loop, so only serialisation is timed.
  const json::value j = ToJson(Data(static_cast<int>(state.range(0))));
  size_t size = 0;
  for (auto _ : state) {
    std::string s = json::serialize(j);
    size = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  // Throughput is counted in bytes of JSON text, not PackStream bytes, so each encoding's rate is
  // measured against its own size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = json::serialize(ToJson(Data(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    json::value v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Pack(Data(static_cast<int>(state.range(0))));
  std::vector<uint8_t> dest(bytes.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dest.data());
    // Makes the copied memory count as observed, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Argument: 0 the 1,000-row batch, 1 the 10 MiB string, 2 the 10,000-entry map.
BENCHMARK(BM_PackStreamPack)->DenseRange(0, 2);
BENCHMARK(BM_PackStreamUnpack)->DenseRange(0, 2);
BENCHMARK(BM_PackStreamWalk)->DenseRange(0, 2);
BENCHMARK(BM_JsonSerialize)->DenseRange(0, 2);
BENCHMARK(BM_JsonParse)->DenseRange(0, 2);
// Only the 10 MiB string is copied, giving a plain-copy baseline for that case.
BENCHMARK(BM_Memcpy)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
