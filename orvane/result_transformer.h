// ResultTransformer: turns a whole result into one value, record by record (Accept) and then with
// the keys and the summary (Complete). EagerResultTransformer makes the transformer that keeps
// every record, for an EagerResult. The one-call query (ExecuteQuery) takes a factory of
// transformers and uses a new one for each attempt.
//
// Thread safety: a transformer serves one attempt on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/db/record.h"
#include "orvane/result_summary.h"

namespace orvane {

// A whole result held in memory.
struct EagerResult {
  std::vector<std::string> Keys;
  std::vector<db::Record> Records;
  ResultSummary Summary;
};

template <typename T>
class ResultTransformer {
 public:
  virtual ~ResultTransformer() = default;
  virtual base::Error Accept(const db::Record& record) = 0;
  virtual base::Result<T> Complete(const std::vector<std::string>& keys,
                                   const ResultSummary& summary) = 0;
};

class eagerResultTransformer final : public ResultTransformer<EagerResult> {
 public:
  base::Error Accept(const db::Record& record) override {
    records_.push_back(record);
    return base::Error();
  }
  base::Result<EagerResult> Complete(const std::vector<std::string>& keys,
                                     const ResultSummary& summary) override {
    return EagerResult{keys, std::move(records_), summary};
  }

 private:
  std::vector<db::Record> records_;
};

// A factory of eager transformers, for ExecuteQuery.
inline std::unique_ptr<ResultTransformer<EagerResult>> EagerResultTransformer() {
  return std::make_unique<eagerResultTransformer>();
}

}  // namespace orvane
