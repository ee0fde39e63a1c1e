// The persisted layout of the graph back end: the labels, relationship rules, system properties
// and schema objects that every store shares in the one storage database.
//
// A document is a node labelled "__DOC__" and with its collection id, reached from its parent (the
// store node, or the parent document) by a relationship whose type is the collection id. Its
// system properties name its store, collection path and id and carry its two times; its fields are
// the flat properties of from_value.h. The metadata node holds the layout version, and the two
// uniqueness constraints keep document paths and the metadata node single.
//
// Thread safety: constants only.
#pragma once

namespace orvaneclient {

// Labels.
inline constexpr char kDocLabel[] = "__DOC__";
inline constexpr char kStoresLabel[] = "__STORES__";
inline constexpr char kMetadataLabel[] = "__METADATA__";
// The label of the node the write probe creates inside a transaction that is always rolled back.
inline constexpr char kProbeLabel[] = "_kiv_connectivity_check";

// System properties of document nodes (and of the store node, which has no times).
inline constexpr char kStoreProperty[] = "__store__";
inline constexpr char kCollPathProperty[] = "__coll_path__";
inline constexpr char kIDProperty[] = "__id__";
inline constexpr char kCreateTimeProperty[] = "__create_time__";
inline constexpr char kUpdateTimeProperty[] = "__update_time__";

// The collection path of every store node; its id is the store id.
inline constexpr char kStoresCollPath[] = "stores";

// The version of this layout, kept on the metadata node.
inline constexpr char kStorageVersion[] = "v1";

// The uniqueness constraints, created at every client start in this order.
inline constexpr char kDocPathConstraint[] =
    "CREATE CONSTRAINT docstore_doc_path IF NOT EXISTS FOR (d:__DOC__) REQUIRE (d.__coll_path__, "
    "d.__id__) IS UNIQUE";
inline constexpr char kMetadataConstraint[] =
    "CREATE CONSTRAINT docstore_metadata IF NOT EXISTS FOR (m:__METADATA__) REQUIRE "
    "m.singleton_key IS UNIQUE";

// The GQL status of a statement that would break docstore_doc_path.
inline constexpr char kUniquenessViolationStatus[] = "22N79";

}  // namespace orvaneclient
