/*
 * Splits a document path into its segments and derives the collection path and the parent path
 * from them by joining or trimming segments.
 */
#include "libs/docstore/orvaneclient/doc_path.h"

#include "libs/base/format.h"
#include "libs/docstore/orvaneclient/layout.h"
#include "libs/docstore/orvaneclient/split.h"

namespace orvaneclient {
namespace {

std::string Join(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

}  // namespace

std::string docPath::collPath() const { return Join(segments_, segments_.size() - 1); }

docPath docPath::parentDocPath() const {
  // Four or fewer segments means a top-level document, whose parent is the store node:
  // stores/s1/col/doc1 gives stores/s1, whose collection path is "stores" and id "s1".
  if (segments_.size() <= 4) return docPath({kStoresCollPath, storeID()});
  return docPath(std::vector<std::string>(segments_.begin(), segments_.end() - 2));
}

base::Result<docPath> newDocPath(std::string_view path) {
  std::vector<std::string> segments = splitAll(path, '/');
  // Requiring an even count of at least two keeps collID's size() - 2 and collPath's size() - 1
  // inside the vector; a trailing "/" adds an empty segment and makes the count odd.
  if (segments.size() < 2 || segments.size() % 2 != 0) {
    return base::Errorf("invalid path format: %s", path);
  }
  if (segments[0] != kStoresCollPath)
    return base::Errorf("path must start with 'stores': %s", path);
  return docPath(std::move(segments));
}

}  // namespace orvaneclient
