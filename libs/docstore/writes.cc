/*
 * Builds the one Write that each single-document operation sends, and commits it through the
 * client's back end. Create, Set and Update reduce their input to an encoded document, a list of
 * field transforms and an optional precondition. Update and merging Set first flatten their input
 * into path/value pairs, which fpvsToWrites sorts into mask paths, document fields and transforms.
 * newUpdateWithTransform then decides from these whether the write carries a mask and transforms.
 * Delete builds its write directly. Every check runs before commit, so a refused input sends no
 * request.
 */
#include "libs/docstore/writes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/format.h"
#include "libs/docstore/codec.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using Transforms = std::vector<std::shared_ptr<dd::DocumentTransform_FieldTransform>>;

// One field update in its internal form.
struct fpv {
  FieldPath fieldPath;
  fields::Any value;
};

// The two preconditions every create and update carries, shared (records are never changed
// once handed over).
std::shared_ptr<dd::Precondition> ExistsProto(bool b) {
  // Each proto is heap-allocated once and never deleted, so every caller shares the same object
  // and it stays valid through static destruction.
  static const auto* const kExists = new std::shared_ptr<dd::Precondition>(
      std::make_shared<dd::Precondition>(dd::Precondition{dd::Precondition_Exists{true}}));
  static const auto* const kDoesNotExist = new std::shared_ptr<dd::Precondition>(
      std::make_shared<dd::Precondition>(dd::Precondition{dd::Precondition_Exists{false}}));
  return b ? *kExists : *kDoesNotExist;
}

// A transform that sets the field at fp to the request time when the back end applies the write.
std::shared_ptr<dd::DocumentTransform_FieldTransform> serverTimestamp(const FieldPath& fp) {
  auto t = std::make_shared<dd::DocumentTransform_FieldTransform>();
  t->FieldPath = fp.toServiceFieldPath();
  t->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{
      dd::DocumentTransform_FieldTransform_REQUEST_TIME};
  return t;
}

// The AppendMissingElements (union) or RemoveAllFromArray transform of the elements at fp.
base::Result<std::shared_ptr<dd::DocumentTransform_FieldTransform>> arrayEditTransform(
    const std::vector<fields::Any>& elems, const FieldPath& fp, bool union_) {
  // Elements are encoded in order, and the first one that cannot be encoded fails the whole
  // transform, so no partial array is ever returned.
  auto array = std::make_shared<dd::ArrayValue>();
  for (const fields::Any& e : elems) {
    KIV_ASSIGN_OR_RETURN(auto encoded, toDataValue(e));
    array->Values.push_back(encoded.value);
  }
  auto t = std::make_shared<dd::DocumentTransform_FieldTransform>();
  t->FieldPath = fp.toServiceFieldPath();
  if (union_) {
    t->TransformType = dd::DocumentTransform_FieldTransform_AppendMissingElements{std::move(array)};
  } else {
    t->TransformType = dd::DocumentTransform_FieldTransform_RemoveAllFromArray{std::move(array)};
  }
  return t;
}

// The one place where a write takes shape.
Writes newUpdateWithTransform(const DocumentRef&, std::shared_ptr<dd::Document> doc,
                              const std::optional<std::vector<FieldPath>>& update_paths,
                              std::shared_ptr<dd::Precondition> pre, Transforms transforms,
                              bool update_on_empty) {
  auto w = std::make_shared<dd::Write>();
  // Read before doc is moved into the operation below.
  const bool has_fields = !doc->Fields.empty();
  w->Operation = dd::Write_Update{std::move(doc)};
  w->CurrentDocument = pre;
  // A write is full when it sets or clears something, or when nothing else would carry it:
  // update_on_empty, any encoded field, any mask path, or a precondition with no transforms.
  // Example: Create of a record whose only fields are server-stamped has no fields, no paths and
  // two transforms, so it is not full and gets an empty mask. Create of {title, n} has fields, so
  // it is full and has no mask.
  const bool full = update_on_empty || has_fields || (update_paths && !update_paths->empty()) ||
                    (pre && transforms.empty());
  // A write that is not full keeps a present, empty mask; a full one has a mask only when update
  // paths were given.
  if (!full || update_paths) w->UpdateMask = std::make_shared<dd::DocumentMask>();
  if (full && update_paths) {
    for (const FieldPath& fp : *update_paths) {
      w->UpdateMask->FieldPaths.push_back(fp.toServiceFieldPath());
    }
    // std::string ordering compares bytes, so "Z" sorts before "a.x" and "b".
    std::sort(w->UpdateMask->FieldPaths.begin(), w->UpdateMask->FieldPaths.end());
  }
  // A precondition alone keeps the transform list set, even when that list is empty.
  const bool with_transforms = !transforms.empty() || pre != nullptr;
  if (with_transforms) w->UpdateTransforms = std::move(transforms);
  // With nothing to set, clear or transform and no precondition, the result is an empty list, for
  // example when fpvsToWrites gets no pairs and no precondition.
  if (!full && !with_transforms) return {};
  return {w};
}

base::Result<Writes> fpvsToWrites(const DocumentRef& ref, const std::vector<fpv>& pairs,
                                  std::shared_ptr<dd::Precondition> pre) {
  // Duplicate and prefix paths are refused before any value is encoded, e.g. [a] and [a b] in one
  // update.
  std::vector<FieldPath> paths;
  for (const fpv& p : pairs) paths.push_back(p.fieldPath);
  KIV_RETURN_IF_ERROR(checkNoDupOrPrefix(paths));

  auto doc = std::make_shared<dd::Document>();
  doc->Name = ref.Path();
  std::optional<std::vector<FieldPath>> update_paths;
  Transforms transforms;
  for (const fpv& p : pairs) {
    // Delete puts its path in the mask but sets no field, so the back end clears it;
    // ServerTimestamp adds only a transform. Any other sentinel falls through to the checks below.
    if (const sentinel* s = p.value.As<sentinel>()) {
      if (*s == Delete) {
        // update_paths stays absent until the first mask path, so newUpdateWithTransform can tell
        // "no paths" apart from an empty mask.
        if (!update_paths) update_paths.emplace();
        update_paths->push_back(p.fieldPath);
        continue;
      }
      if (*s == ServerTimestamp) {
        transforms.push_back(serverTimestamp(p.fieldPath));
        continue;
      }
    }
    if (const arrayUnion* au = p.value.As<arrayUnion>()) {
      KIV_ASSIGN_OR_RETURN(auto t, arrayEditTransform(au->elems, p.fieldPath, true));
      transforms.push_back(std::move(t));
      continue;
    }
    if (const arrayRemove* ar = p.value.As<arrayRemove>()) {
      KIV_ASSIGN_OR_RETURN(auto t, arrayEditTransform(ar->elems, p.fieldPath, false));
      transforms.push_back(std::move(t));
      continue;
    }
    if (const transform* tr = p.value.As<transform>()) {
      // A transform marker that carries an error fails the whole write with that error.
      if (tr->err) return tr->err;
      // The marker's transform is copied before this pair's path is stamped on it, so the marker
      // itself is left unchanged.
      auto t = std::make_shared<dd::DocumentTransform_FieldTransform>(*tr->t);
      t->FieldPath = p.fieldPath.toServiceFieldPath();
      transforms.push_back(std::move(t));
      continue;
    }
    // Plain value: its path joins the mask and its encoded value goes into the document at that
    // path. Transforms nested inside the value, found relative to this path, are appended after
    // it.
    if (!update_paths) update_paths.emplace();
    update_paths->push_back(p.fieldPath);
    KIV_ASSIGN_OR_RETURN(auto encoded, toDataValue(p.value));
    setAtPath(doc->Fields, p.fieldPath, encoded.value);
    KIV_ASSIGN_OR_RETURN(Transforms inner,
                         extractTransforms(&p.value, fields::TypeOf<fields::Any>(), p.fieldPath));
    transforms.insert(transforms.end(), inner.begin(), inner.end());
  }
  return newUpdateWithTransform(ref, std::move(doc), update_paths, std::move(pre),
                                std::move(transforms), false);
}

base::Result<std::shared_ptr<dd::Precondition>> processPreconditionsForUpdate(
    const std::vector<const Precondition*>& preconditions) {
  // Update defaults to "the document must exist", so updating a missing document fails with
  // NotFound instead of creating it.
  if (preconditions.empty()) return ExistsProto(true);
  // Two or more preconditions are refused outright, listing each by its String or "<nil>", e.g.
  // "[Exists Exists]".
  if (preconditions.size() > 1) {
    std::vector<std::string> texts;
    for (const Precondition* p : preconditions) texts.push_back(p ? p->String() : "<nil>");
    return base::Errorf("docstore: conflicting preconditions: %+v", texts);
  }
  if (preconditions[0] == nullptr) return base::New("docstore: nil Precondition");
  // The dynamic_cast matches exists(true) and exists(false) alike, so Update refuses both.
  if (dynamic_cast<const exists*>(preconditions[0]) != nullptr) {
    return base::New("cannot use Exists with Update");
  }
  return preconditions[0]->preconditionProto();
}

base::Result<std::shared_ptr<dd::Precondition>> processPreconditionsForDelete(
    const std::vector<const Precondition*>& preconditions) {
  // Unlike Update, Delete sends no precondition by default: a null pointer.
  if (preconditions.empty()) return std::shared_ptr<dd::Precondition>();
  if (preconditions.size() > 1) {
    std::vector<std::string> texts;
    for (const Precondition* p : preconditions) texts.push_back(p ? p->String() : "<nil>");
    return base::Errorf("docstore: conflicting preconditions: %+v", texts);
  }
  if (preconditions[0] == nullptr) return base::New("docstore: nil Precondition");
  return preconditions[0]->preconditionProto();
}

base::Error processSetOptions(const std::vector<const SetOption*>& options,
                              std::vector<FieldPath>* paths, bool* merge_all) {
  // Outputs are reset first, so they are defined on every return, errors included.
  paths->clear();
  *merge_all = false;
  if (options.empty()) return {};
  if (options.size() > 1) {
    std::vector<std::string> texts;
    for (const SetOption* o : options) texts.push_back(o ? o->String() : "<nil>");
    return base::Errorf("conflicting options: %+v", texts);
  }
  if (options[0] == nullptr) return base::New("docstore: nil SetOption");
  return options[0]->fieldPaths(paths, merge_all);
}

// One pair per leaf of map data: maps (also inside generic slots) are descended, every other
// value is a leaf; an empty nested map gives no leaf.
void fpvsFromData(const fields::Any& v, const FieldPath& prefix, std::vector<fpv>& out) {
  // Example: {"a": {"b": 1, "c": {}}, "d": 2} gives (a.b, 1) and (d, 2). The empty map under c
  // yields nothing, and a null map is kept as a leaf.
  const fields::Type* t = v.type();
  t->ops().for_each(v.data(), [&](const std::string& key, const void* elem) {
    FieldPath path = prefix;
    path.push_back(key);
    fields::Any value = fields::Any::FromAddress(elem, t->elem());
    // Unwraps a generic slot so that a map stored inside one is still descended.
    if (const fields::Any* slot = value.As<fields::Any>()) value = *slot;
    if (value.type() != nullptr && value.type()->kind() == fields::Kind::kMap &&
        !value.type()->ops().is_null(value.data())) {
      fpvsFromData(value, path, out);
      return;
    }
    out.push_back({std::move(path), std::move(value)});
  });
}

}  // namespace

base::Result<std::pair<FieldPath, fields::Any>> Update::process() const {
  const bool has_path = !Path.empty();
  // Equality is true both when both fields are given and when neither is, so {Path:"a",
  // FieldPath:[a]} and {Value:1} are both refused.
  if (has_path == FieldPath.has_value()) {
    return base::Errorf("docstore: update %+v should have exactly one of Path or FieldPath",
                        String());
  }
  docstore::FieldPath fp;
  if (has_path) {
    // A dotted string with an empty part, such as "a..b", fails here.
    KIV_ASSIGN_OR_RETURN(fp, parseDotSeparatedString(Path));
  } else {
    fp = *FieldPath;
  }
  // Validation refuses, for example, an empty FieldPath{}.
  KIV_RETURN_IF_ERROR(fp.validate());
  return std::make_pair(std::move(fp), Value);
}

std::string Update::String() const {
  // An absent FieldPath prints as "[]", so an update with neither field reads "{Path: FieldPath:[]
  // Value:1}".
  return base::Sprintf("{Path:%s FieldPath:%s Value:%s}", Path,
                       FieldPath ? FieldPath->String() : std::string("[]"),
                       formatValue(&Value, fields::TypeOf<fields::Any>(), false));
}

base::Result<std::shared_ptr<dd::Precondition>> exists::preconditionProto() const {
  return ExistsProto(b_);
}

const Precondition* Exists() {
  // A single never-deleted instance, so every call returns the same pointer.
  static const exists* e = new exists(true);
  return e;
}

base::Result<runQuerySettings> newRunQuerySettings(const std::vector<const RunOption*>& options) {
  runQuerySettings settings;
  // Options apply in list order. The first null or failing option stops the loop with its error,
  // and the partly filled settings are discarded.
  for (const RunOption* o : options) {
    if (o == nullptr) return base::New("docstore: RunOption cannot be nil");
    KIV_RETURN_IF_ERROR(o->apply(settings));
  }
  return settings;
}

base::Result<Writes> newCreateWrites(const DocumentRef& ref, ValueView data) {
  KIV_RETURN_IF_ERROR(ref.isValid());
  // The encoder yields the document plus the transforms for fields tagged serverTimestamp. Its
  // errors, such as for a 64-bit unsigned field, return unchanged.
  KIV_ASSIGN_OR_RETURN(auto encoded, toProtoDocument(data.v, data.t));
  auto& [doc, transforms] = encoded;
  doc->Name = ref.Path();
  // The Exists-false precondition makes the back end refuse a create over an existing document.
  // update_on_empty is false, so an all-server-stamp record gets an empty mask.
  return newUpdateWithTransform(ref, doc, std::nullopt, ExistsProto(false), std::move(transforms),
                                false);
}

base::Result<Writes> newSetWrites(const DocumentRef& ref, ValueView data,
                                  const std::vector<const SetOption*>& options) {
  KIV_RETURN_IF_ERROR(ref.isValid());
  // Only a generic slot can hold nothing; every other kind is viewed as given.
  const fields::Any* slot =
      data.t->kind() == fields::Kind::kAny ? static_cast<const fields::Any*>(data.v) : nullptr;
  if (slot != nullptr && !slot->has_value()) return base::New("docstore: nil document contents");
  // With no options, Set replaces the whole document. update_on_empty forces a full write, so even
  // an empty map clears every stored field.
  if (options.empty()) {
    KIV_ASSIGN_OR_RETURN(auto encoded, toProtoDocument(data.v, data.t));
    auto& [doc, transforms] = encoded;
    doc->Name = ref.Path();
    return newUpdateWithTransform(ref, doc, std::nullopt, nullptr, std::move(transforms), true);
  }
  std::vector<FieldPath> paths;
  bool merge_all = false;
  KIV_RETURN_IF_ERROR(processSetOptions(options, &paths, &merge_all));
  std::vector<fpv> pairs;
  if (merge_all) {
    // Maps held in a generic slot count as maps.
    const fields::Any value = slot != nullptr ? *slot : fields::Any::FromAddress(data.v, data.t);
    if (value.type()->kind() != fields::Kind::kMap) {
      return base::New("docstore: MergeAll can only be specified with map data");
    }
    // An empty map under MergeAll gives a full write with an empty mask, which changes no stored
    // field.
    if (value.type()->ops().len(value.data()) == 0) {
      auto doc = std::make_shared<dd::Document>();
      doc->Name = ref.Path();
      return newUpdateWithTransform(ref, doc, std::vector<FieldPath>(), nullptr, {}, true);
    }
    fpvsFromData(value, {}, pairs);
  } else {
    // Otherwise each listed path's value is read from the data, and a getAtPath error fails the
    // Set.
    for (const FieldPath& fp : paths) {
      KIV_ASSIGN_OR_RETURN(fields::Any v, getAtPath(data.v, data.t, fp));
      pairs.push_back({fp, std::move(v)});
    }
  }
  // Merge writes carry no precondition.
  return fpvsToWrites(ref, pairs, nullptr);
}

base::Result<Writes> newUpdatePathWrites(const DocumentRef& ref,
                                         const std::vector<struct Update>& updates,
                                         const std::vector<const Precondition*>& preconditions) {
  // Checks run in this order: the reference, a non-empty list, each update in turn, then the
  // preconditions. Duplicate and prefix paths are caught only later, in fpvsToWrites. So a valid
  // update list paired with Exists reports the precondition error.
  if (!ref) return base::New("docstore: nil DocumentRef");
  if (updates.empty()) return base::New("docstore: no paths to update");
  std::vector<fpv> pairs;
  for (const struct Update& u : updates) {
    KIV_ASSIGN_OR_RETURN(auto processed, u.process());
    pairs.push_back({std::move(processed.first), std::move(processed.second)});
  }
  KIV_ASSIGN_OR_RETURN(auto pre, processPreconditionsForUpdate(preconditions));
  return fpvsToWrites(ref, pairs, std::move(pre));
}

base::Result<Writes> newDeleteWrites(const DocumentRef& ref,
                                     const std::vector<const Precondition*>& preconditions) {
  KIV_RETURN_IF_ERROR(ref.isValid());
  KIV_ASSIGN_OR_RETURN(auto pre, processPreconditionsForDelete(preconditions));
  auto w = std::make_shared<dd::Write>();
  // Delete names the document by its full path and carries no fields, mask or transforms.
  w->Operation = dd::Write_Delete{ref.Path()};
  w->CurrentDocument = std::move(pre);
  return Writes{w};
}

base::Result<std::vector<WriteResult>> commit(const Client& c, const base::Context& ctx,
                                              const Writes& writes) {
  dd::CommitRequest req;
  // All writes go in one request, addressed to the client's database path.
  req.Database = c.path();
  req.Writes = writes;
  KIV_ASSIGN_OR_RETURN(auto resp, c.backend()->Commit(ctx, req));
  // An empty result list is an error, which lets commit1 always read the first result.
  if (resp->WriteResults.empty()) return base::New("docstore: missing WriteResult");
  std::vector<WriteResult> out;
  for (const auto& r : resp->WriteResults) {
    WriteResult wr;
    // A null result, or one without an update time, leaves the zero timestamp.
    if (r && r->UpdateTime) wr.UpdateTime = *r->UpdateTime;
    out.push_back(wr);
  }
  return out;
}

base::Result<WriteResult> commit1(const Client& c, const base::Context& ctx, const Writes& writes) {
  KIV_ASSIGN_OR_RETURN(auto results, commit(c, ctx, writes));
  return results[0];
}

// ---- DocumentRef's writes ----

base::Result<WriteResult> DocumentRef::Create(const base::Context& ctx, ValueView data) const {
  KIV_ASSIGN_OR_RETURN(Writes w, newCreateWrites(*this, data));
  return commit1(client(), ctx, w);
}

base::Result<WriteResult> DocumentRef::Set(const base::Context& ctx, ValueView data,
                                           const std::vector<const SetOption*>& options) const {
  KIV_ASSIGN_OR_RETURN(Writes w, newSetWrites(*this, data, options));
  return commit1(client(), ctx, w);
}

base::Result<WriteResult> DocumentRef::Update(
    const base::Context& ctx, const std::vector<struct Update>& updates,
    const std::vector<const Precondition*>& preconditions) const {
  KIV_ASSIGN_OR_RETURN(Writes w, newUpdatePathWrites(*this, updates, preconditions));
  return commit1(client(), ctx, w);
}

base::Result<WriteResult> DocumentRef::Delete(
    const base::Context& ctx, const std::vector<const Precondition*>& preconditions) const {
  KIV_ASSIGN_OR_RETURN(Writes w, newDeleteWrites(*this, preconditions));
  return commit1(client(), ctx, w);
}

base::Result<std::pair<DocumentRef, WriteResult>> CollectionRef::Add(const base::Context& ctx,
                                                                     ValueView data) const {
  // NewDoc picks a fresh ID. If a document already exists there, Create's Exists-false
  // precondition makes the back end refuse it.
  DocumentRef ref = NewDoc();
  KIV_ASSIGN_OR_RETURN(WriteResult wr, ref.Create(ctx, data));
  return std::make_pair(ref, wr);
}

}  // namespace docstore
