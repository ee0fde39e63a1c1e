// The inputs and results of single-document writes: field updates, preconditions, set options,
// write results, and the run options of queries.
//
// An Update names one field by a dotted Path or by FieldPath components (exactly one of them) and
// gives its new value, or the Delete marker (remove the field), or the ServerTimestamp marker (set
// the field to the server's time when the write is applied).
//
// Thread safety: plain values; the option interfaces' implementations must be immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "libs/docstore/docstoredata/docstoredata.h"
#include "libs/docstore/fieldpath.h"
#include "libs/fields/type.h"

namespace docstore {

// Document contents as given by the caller (a record, a map, a pointer to one, or a generic slot
// holding one), viewed without copying. The viewed value must outlive the call it is passed to;
// every write builds its request before it returns.
struct ValueView {
  template <typename T>
  ValueView(const T& value) : v(&value), t(fields::TypeOf<T>()) {}  // NOLINT: implicit

  const void* v;
  const fields::Type* t;
};

struct Update {
  std::string Path = {};  // dotted path; empty when FieldPath is used
  std::optional<docstore::FieldPath> FieldPath = std::nullopt;  // absent when Path is used
  fields::Any Value = {};

  // "{Path:<path> FieldPath:[<components>] Value:<value>}".
  std::string String() const;
  // The update's components and value.
  base::Result<std::pair<docstore::FieldPath, fields::Any>> process() const;
};

// A condition on the stored document that must hold for a write to apply.
class Precondition {
 public:
  virtual ~Precondition() = default;
  virtual base::Result<std::shared_ptr<docstoredata::Precondition>> preconditionProto() const = 0;
  virtual std::string String() const = 0;
};

// The one kind of precondition: the document must exist (true) or must not (false).
class exists final : public Precondition {
 public:
  explicit exists(bool b) : b_(b) {}
  base::Result<std::shared_ptr<docstoredata::Precondition>> preconditionProto() const override;
  // "Exists" or "DoesNotExist".
  std::string String() const override { return b_ ? "Exists" : "DoesNotExist"; }

 private:
  bool b_;
};

// The precondition "the document exists".
const Precondition* Exists();

// An option of Set (no kind of it is defined in this system).
class SetOption {
 public:
  virtual ~SetOption() = default;
  // (paths to merge, merge-all flag, error).
  virtual base::Error fieldPaths(std::vector<FieldPath>* paths, bool* merge_all) const = 0;
  virtual std::string String() const = 0;
};

// The outcome of one write: the document's new update time (zero when none was reported).
struct WriteResult {
  docstoredata::Timestamp UpdateTime{};
};

// The settings of one query run.
struct runQuerySettings {
  std::shared_ptr<docstoredata::ExplainOptions> explainOptions;
};

// An option that fills the run settings of a query (no kind of it is defined in this system).
class RunOption {
 public:
  virtual ~RunOption() = default;
  virtual base::Error apply(runQuerySettings& settings) const = 0;
};

// Fresh settings with each option applied in order; a null option fails with
// "docstore: RunOption cannot be nil".
base::Result<runQuerySettings> newRunQuerySettings(const std::vector<const RunOption*>& options);

}  // namespace docstore
