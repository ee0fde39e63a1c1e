// Replays an arbitrary log file into a fresh engine: a damaged log must stop the start with an
// error or be cut at a torn end, never crash, and an engine that opened must serve statements.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "graphd/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("graphd-log-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "graphd.log", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  graphd::EngineOptions options;
  options.data_dir = dir.string();
  options.max_commit_bytes = 1 << 20;
  auto engine = graphd::Engine::Open(options);
  if (engine.ok()) {
    for (const std::string& db : (*engine)->DatabaseNames()) {
      auto cursor = (*engine)->RunAutoCommit(db, {"kiv", {}, true}, graphd::AccessMode::kRead,
                                             "MATCH (n) RETURN n", {});
      std::vector<std::vector<graphd::Value>> rows;
      bool more = false;
      if (cursor.ok()) (void)(*cursor)->Fetch(base::Background(), -1, &rows, &more);
    }
  }
  return 0;
}
