// Documents and writes of the message vocabulary: the stored document, the write with its mask,
// field transforms and precondition, and the result of one write.
//
// One-of fields are std::variant whose first alternative, std::monostate, is the empty state.
// Getters are free functions that take the record by pointer (or shared pointer) and answer the
// zero value when the record is absent or the one-of holds another member.
//
// Thread safety: plain data without locks; built by one thread, read by any afterwards.
#pragma once

#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/docstore/docstoredata/enums.h"
#include "libs/docstore/docstoredata/value.h"

namespace docstoredata {

struct Document {
  // "stores", the store id, then collection and document ids in turn, joined with "/".
  std::string Name;
  ValueMap Fields;
  std::optional<Timestamp> CreateTime;
  std::optional<Timestamp> UpdateTime;
};

// Field paths in their service form (components joined with ".", others in backquotes).
struct DocumentMask {
  std::vector<std::string> FieldPaths;
};

struct Precondition_Exists {
  bool Exists = false;
};
struct Precondition_UpdateTime {
  std::optional<Timestamp> UpdateTime;
};
struct Precondition {
  std::variant<std::monostate, Precondition_Exists, Precondition_UpdateTime> ConditionType;
};

struct DocumentTransform_FieldTransform_SetToServerValue {
  DocumentTransform_FieldTransform_ServerValue SetToServerValue =
      DocumentTransform_FieldTransform_SERVER_VALUE_UNSPECIFIED;
};
struct DocumentTransform_FieldTransform_Increment {
  std::shared_ptr<Value> Increment;
};
struct DocumentTransform_FieldTransform_Maximum {
  std::shared_ptr<Value> Maximum;
};
struct DocumentTransform_FieldTransform_Minimum {
  std::shared_ptr<Value> Minimum;
};
struct DocumentTransform_FieldTransform_AppendMissingElements {
  std::shared_ptr<ArrayValue> AppendMissingElements;
};
struct DocumentTransform_FieldTransform_RemoveAllFromArray {
  std::shared_ptr<ArrayValue> RemoveAllFromArray;
};

struct DocumentTransform_FieldTransform {
  std::string FieldPath;  // service form
  std::variant<std::monostate, DocumentTransform_FieldTransform_SetToServerValue,
               DocumentTransform_FieldTransform_Increment, DocumentTransform_FieldTransform_Maximum,
               DocumentTransform_FieldTransform_Minimum,
               DocumentTransform_FieldTransform_AppendMissingElements,
               DocumentTransform_FieldTransform_RemoveAllFromArray>
      TransformType;
};

struct DocumentTransform {
  std::string Document;  // full path of the target document
  std::vector<std::shared_ptr<DocumentTransform_FieldTransform>> FieldTransforms;
};

struct Write_Update {
  std::shared_ptr<Document> Update;
};
struct Write_Delete {
  std::string Delete;  // full path of the document to delete
};
struct Write_Transform {
  std::shared_ptr<DocumentTransform> Transform;
};

struct Write {
  std::variant<std::monostate, Write_Update, Write_Delete, Write_Transform> Operation;
  std::shared_ptr<DocumentMask> UpdateMask;
  std::vector<std::shared_ptr<DocumentTransform_FieldTransform>> UpdateTransforms;
  std::shared_ptr<Precondition> CurrentDocument;
};

struct WriteResult {
  std::optional<Timestamp> UpdateTime;
  std::vector<std::shared_ptr<Value>> TransformResults;
};

namespace internal_oneof {
// The alternative M of the one-of `field` of *r, or nullptr when r is absent or holds another.
template <typename M, typename R, typename V>
const M* Get(const R* r, V R::*field) {
  return r == nullptr ? nullptr : std::get_if<M>(&(r->*field));
}
}  // namespace internal_oneof

inline std::shared_ptr<Document> GetUpdate(const Write* w) {
  auto* m = internal_oneof::Get<Write_Update>(w, &Write::Operation);
  return m ? m->Update : nullptr;
}
inline std::string GetDelete(const Write* w) {
  auto* m = internal_oneof::Get<Write_Delete>(w, &Write::Operation);
  return m ? m->Delete : std::string();
}
inline std::shared_ptr<DocumentTransform> GetTransform(const Write* w) {
  auto* m = internal_oneof::Get<Write_Transform>(w, &Write::Operation);
  return m ? m->Transform : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetUpdate, Write)
KIV_DOCSTOREDATA_SHARED_GETTER(GetDelete, Write)
KIV_DOCSTOREDATA_SHARED_GETTER(GetTransform, Write)

inline bool GetExists(const Precondition* p) {
  auto* m = internal_oneof::Get<Precondition_Exists>(p, &Precondition::ConditionType);
  return m ? m->Exists : false;
}
inline std::optional<Timestamp> GetUpdateTime(const Precondition* p) {
  auto* m = internal_oneof::Get<Precondition_UpdateTime>(p, &Precondition::ConditionType);
  return m ? m->UpdateTime : std::nullopt;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetExists, Precondition)
KIV_DOCSTOREDATA_SHARED_GETTER(GetUpdateTime, Precondition)

using FieldTransform = DocumentTransform_FieldTransform;

// The name of the member a field transform holds, as error messages print it
// ("DocumentTransform_FieldTransform_Increment"); "<nil>" when it holds none.
inline std::string TransformTypeName(const FieldTransform& t) {
  static constexpr const char* kNames[] = {"<nil>",
                                           "DocumentTransform_FieldTransform_SetToServerValue",
                                           "DocumentTransform_FieldTransform_Increment",
                                           "DocumentTransform_FieldTransform_Maximum",
                                           "DocumentTransform_FieldTransform_Minimum",
                                           "DocumentTransform_FieldTransform_AppendMissingElements",
                                           "DocumentTransform_FieldTransform_RemoveAllFromArray"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(t.TransformType)>);
  return kNames[t.TransformType.index()];
}

inline DocumentTransform_FieldTransform_ServerValue GetSetToServerValue(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_SetToServerValue>(
      t, &FieldTransform::TransformType);
  return m ? m->SetToServerValue : DocumentTransform_FieldTransform_SERVER_VALUE_UNSPECIFIED;
}
inline std::shared_ptr<Value> GetIncrement(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_Increment>(
      t, &FieldTransform::TransformType);
  return m ? m->Increment : nullptr;
}
inline std::shared_ptr<Value> GetMaximum(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_Maximum>(
      t, &FieldTransform::TransformType);
  return m ? m->Maximum : nullptr;
}
inline std::shared_ptr<Value> GetMinimum(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_Minimum>(
      t, &FieldTransform::TransformType);
  return m ? m->Minimum : nullptr;
}
inline std::shared_ptr<ArrayValue> GetAppendMissingElements(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_AppendMissingElements>(
      t, &FieldTransform::TransformType);
  return m ? m->AppendMissingElements : nullptr;
}
inline std::shared_ptr<ArrayValue> GetRemoveAllFromArray(const FieldTransform* t) {
  auto* m = internal_oneof::Get<DocumentTransform_FieldTransform_RemoveAllFromArray>(
      t, &FieldTransform::TransformType);
  return m ? m->RemoveAllFromArray : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetSetToServerValue, FieldTransform)
KIV_DOCSTOREDATA_SHARED_GETTER(GetIncrement, FieldTransform)
KIV_DOCSTOREDATA_SHARED_GETTER(GetMaximum, FieldTransform)
KIV_DOCSTOREDATA_SHARED_GETTER(GetMinimum, FieldTransform)
KIV_DOCSTOREDATA_SHARED_GETTER(GetAppendMissingElements, FieldTransform)
KIV_DOCSTOREDATA_SHARED_GETTER(GetRemoveAllFromArray, FieldTransform)

}  // namespace docstoredata
