// Runs arbitrary statements on an in-memory engine: the input is a statement text, then (after
// the first NUL byte) a PackStream map of parameters. Parsing, planning and running must end with
// a result or a statement error, never a crash, within the nesting and memory bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "graphd/engine.h"
#include "orvane/internal/packstream/values.h"

namespace {

graphd::Engine& SharedEngine() {
  static graphd::Engine* engine = [] {
    graphd::EngineOptions options;
    options.statement_memory = size_t{64} << 20;
    auto e = graphd::Engine::Open(options);
    auto db = (*e)->RunAutoCommit("system", {"kiv", {}, true}, graphd::AccessMode::kWrite,
                                  "CREATE DATABASE main", {});
    std::vector<std::vector<graphd::Value>> rows;
    bool more = false;
    (void)(*db)->Fetch(base::Background(), -1, &rows, &more);
    return e->release();
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  orvane::dbtype::Map params;
  if (nul != std::string_view::npos) {
    orvane::packstream::Unpacker u;
    u.Reset(std::span<const uint8_t>(data + nul + 1, size - nul - 1));
    base::Error err;
    orvane::packstream::ValueReader reader(u, {5, true}, &err);
    orvane::dbtype::Value v = reader.ReadNext();
    if (const orvane::dbtype::Map* m = v.Get<orvane::dbtype::Map>()) params = *m;
  }
  graphd::Engine& engine = SharedEngine();
  // Each input runs in a transaction that is rolled back, so inputs do not pile up data.
  auto tx = engine.Begin("main", {"kiv", {}, true}, graphd::AccessMode::kWrite);
  if (!tx.ok()) return 0;
  auto cursor = (*tx)->Run(text, std::move(params));
  if (!cursor.ok()) return 0;
  std::vector<std::vector<graphd::Value>> rows;
  bool more = false;
  (void)(*cursor)->Fetch(base::Background(), 1000, &rows, &more);
  cursor->reset();
  (*tx)->Rollback();
  return 0;
}
