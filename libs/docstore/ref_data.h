// The data behind the Client, CollectionRef and DocumentRef handles. Internal to the document
// store: include it only from the store's own .cc files.
//
// Thread safety: immutable after construction, except the collection's query, which
// WithReadOptions changes in place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libs/docstore/client.h"
#include "libs/docstore/collection_ref.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/orvaneclient/client.h"
#include "libs/docstore/query.h"

namespace docstore::internal_refs {

struct ClientData {
  std::shared_ptr<orvaneclient::Client> c;
  std::string path;  // "stores/" and the store id
  std::optional<ReadSettings> readSettings;
};

struct CollectionRefData {
  Client c;
  std::string parentPath;
  std::string selfPath;
  DocumentRef Parent;
  std::string Path;
  std::string ID;
  Query query;
  std::optional<ReadSettings> readSettings;
};

struct DocumentRefData {
  CollectionRef Parent;
  std::string Path;
  std::string shortPath;
  std::string ID;
  std::optional<ReadSettings> readSettings;
};

}  // namespace docstore::internal_refs
