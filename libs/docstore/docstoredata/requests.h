// Requests and responses of the back-end operations, the transaction options they may carry, and
// the list-backed response streams.
//
// In every request `Database` is the store's root path ("stores/" and the store id) and `Parent`
// the full path of the document, or the store's root path, under which collections are looked
// up. Consistency selectors are one-ofs of a transaction id, a new transaction or a read time.
//
// Thread safety: plain data without locks. A stream belongs to the one reader that called the
// back end; Recv is not safe for concurrent callers.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/docstore/docstoredata/document.h"
#include "libs/docstore/docstoredata/errors.h"
#include "libs/docstore/docstoredata/query.h"
#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/docstoredata/value.h"

namespace docstoredata {

// ---- transactions ----

struct TransactionOptions_ReadOnly_ReadTime {
  // Optional, so a set read time is told apart from an unset one.
  std::optional<Timestamp> ReadTime;
};
struct TransactionOptions_ReadOnly {
  // Either empty or a read time; GetReadTime answers nullopt for the empty state as well as for a
  // null record.
  std::variant<std::monostate, TransactionOptions_ReadOnly_ReadTime> ConsistencySelector;
};
struct TransactionOptions_ReadWrite {
  Bytes RetryTransaction;
};
// These underscore-suffixed wrappers carry the chosen mode's record so Mode has two distinct
// pointer alternatives; GetReadOnly and GetReadWrite each answer nullptr when the other mode or
// neither is held.
struct TransactionOptions_ReadOnly_ {
  std::shared_ptr<TransactionOptions_ReadOnly> ReadOnly;
};
struct TransactionOptions_ReadWrite_ {
  std::shared_ptr<TransactionOptions_ReadWrite> ReadWrite;
};
struct TransactionOptions {
  std::variant<std::monostate, TransactionOptions_ReadOnly_, TransactionOptions_ReadWrite_> Mode;
};

// ---- commit ----

struct CommitRequest {
  std::string Database;
  // Kept in order; CommitResponse::WriteResults lines up with it entry by entry.
  std::vector<std::shared_ptr<Write>> Writes;
  Bytes Transaction;
};
struct CommitResponse {
  std::vector<std::shared_ptr<WriteResult>> WriteResults;  // one per write, in order
  // Optional, so a response without a commit time can be recognised.
  std::optional<Timestamp> CommitTime;
};

// ---- batch get ----

struct BatchGetDocumentsRequest_Transaction {
  Bytes Transaction;
};
struct BatchGetDocumentsRequest_NewTransaction {
  std::shared_ptr<TransactionOptions> NewTransaction;
};
struct BatchGetDocumentsRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
struct BatchGetDocumentsRequest {
  std::string Database;
  std::vector<std::string> Documents;  // full document paths
  std::shared_ptr<DocumentMask> Mask;
  // At most one of a transaction, new-transaction options or a read time; the three getters below
  // each read one alternative and answer the zero value when another or none is held.
  std::variant<std::monostate, BatchGetDocumentsRequest_Transaction,
               BatchGetDocumentsRequest_NewTransaction, BatchGetDocumentsRequest_ReadTime>
      ConsistencySelector;
};

struct BatchGetDocumentsResponse_Found {
  std::shared_ptr<Document> Found;
};
struct BatchGetDocumentsResponse_Missing {
  std::string Missing;  // full path of a document that does not exist
};
struct BatchGetDocumentsResponse {
  // Found holds the document and Missing its path; a default response holds neither, so GetFound
  // gives nullptr and GetMissing an empty string.
  std::variant<std::monostate, BatchGetDocumentsResponse_Found, BatchGetDocumentsResponse_Missing>
      Result;
  // Transaction and ReadTime sit beside Result, outside the one-of, so a response may carry them
  // whichever result it holds.
  Bytes Transaction;
  std::optional<Timestamp> ReadTime;
};

// ---- run query ----

struct RunQueryRequest_StructuredQuery {
  std::shared_ptr<::docstoredata::StructuredQuery> StructuredQuery;
};
struct RunQueryRequest_Transaction {
  Bytes Transaction;
};
struct RunQueryRequest_NewTransaction {
  std::shared_ptr<TransactionOptions> NewTransaction;
};
struct RunQueryRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
struct RunQueryRequest {
  std::string Parent;
  // A one-of with a single alternative: either empty or a structured query.
  std::variant<std::monostate, RunQueryRequest_StructuredQuery> QueryType;
  std::variant<std::monostate, RunQueryRequest_Transaction, RunQueryRequest_NewTransaction,
               RunQueryRequest_ReadTime>
      ConsistencySelector;
  // Null by default; the member is qualified because it shares the type's name.
  std::shared_ptr<::docstoredata::ExplainOptions> ExplainOptions;
};

struct RunQueryResponse_Done {
  // Done sits in a one-of; GetDone answers false both for an empty selector and for Done false, so
  // the two cannot be told apart through it.
  bool Done = false;
};
struct RunQueryResponse {
  Bytes Transaction;
  std::shared_ptr<::docstoredata::Document> Document;  // absent on a metadata-only response
  std::optional<Timestamp> ReadTime;
  int32_t SkippedResults = 0;
  std::variant<std::monostate, RunQueryResponse_Done> ContinuationSelector;
  // Null by default, like Document, so readers check it before use.
  std::shared_ptr<::docstoredata::ExplainMetrics> ExplainMetrics;
};

// ---- aggregation query (not sent by the document store) ----

struct RunAggregationQueryRequest_StructuredAggregationQuery {
  std::shared_ptr<::docstoredata::StructuredAggregationQuery> StructuredAggregationQuery;
};
struct RunAggregationQueryRequest_Transaction {
  Bytes Transaction;
};
struct RunAggregationQueryRequest_NewTransaction {
  std::shared_ptr<TransactionOptions> NewTransaction;
};
struct RunAggregationQueryRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
// Mirrors RunQueryRequest with an aggregation query in place of the structured query; the
// consistency selector has the same three alternatives and matching getters.
struct RunAggregationQueryRequest {
  std::string Parent;
  std::variant<std::monostate, RunAggregationQueryRequest_StructuredAggregationQuery> QueryType;
  std::variant<std::monostate, RunAggregationQueryRequest_Transaction,
               RunAggregationQueryRequest_NewTransaction, RunAggregationQueryRequest_ReadTime>
      ConsistencySelector;
  std::shared_ptr<::docstoredata::ExplainOptions> ExplainOptions;
};
// Result is null by default; Transaction and ReadTime sit outside any one-of.
struct RunAggregationQueryResponse {
  std::shared_ptr<AggregationResult> Result;
  Bytes Transaction;
  std::optional<Timestamp> ReadTime;
  std::shared_ptr<::docstoredata::ExplainMetrics> ExplainMetrics;
};

// ---- partition query (refused by the back end) ----

struct PartitionQueryRequest_StructuredQuery {
  std::shared_ptr<::docstoredata::StructuredQuery> StructuredQuery;
};
struct PartitionQueryRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
// The consistency selector here allows only a read time, not a transaction or new-transaction
// options.
struct PartitionQueryRequest {
  std::string Parent;
  std::variant<std::monostate, PartitionQueryRequest_StructuredQuery> QueryType;
  // PartitionCount, PageToken and PageSize default to 0, an empty string and 0.
  int64_t PartitionCount = 0;
  std::string PageToken;
  int32_t PageSize = 0;
  std::variant<std::monostate, PartitionQueryRequest_ReadTime> ConsistencySelector;
};

// ---- listing ----

struct ListDocumentsRequest_Transaction {
  Bytes Transaction;
};
struct ListDocumentsRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
// The consistency selector allows a transaction or a read time but not new-transaction options, so
// this request has GetTransaction and GetReadTime only.
struct ListDocumentsRequest {
  std::string Parent;
  std::string CollectionId;
  int32_t PageSize = 0;
  std::string PageToken;
  // A plain string here, unlike the structured OrderBy list of StructuredQuery.
  std::string OrderBy;
  std::shared_ptr<DocumentMask> Mask;
  std::variant<std::monostate, ListDocumentsRequest_Transaction, ListDocumentsRequest_ReadTime>
      ConsistencySelector;
  bool ShowMissing = false;
};

struct ListCollectionIdsRequest_ReadTime {
  std::optional<Timestamp> ReadTime;
};
struct ListCollectionIdsRequest {
  std::string Parent;
  int32_t PageSize = 0;
  // The empty brace initializers value-initialize, giving the same empty string and monostate as
  // the unbraced fields elsewhere.
  std::string PageToken{};
  std::variant<std::monostate, ListCollectionIdsRequest_ReadTime> ConsistencySelector{};
};

// ---- batch write ----

struct BatchWriteRequest {
  std::string Database;
  std::vector<std::shared_ptr<Write>> Writes;
  // std::map keeps labels sorted by key and holds one value per key.
  std::map<std::string, std::string> Labels;
};
// WriteResults and Status hold one entry per write, at the write's position. An absent status or
// code kOK means the write succeeded.
struct BatchWriteResponse {
  std::vector<std::shared_ptr<WriteResult>> WriteResults;
  // Qualified as ::docstoredata::Status because the member shares the type's name.
  std::vector<std::shared_ptr<::docstoredata::Status>> Status;
};

// ---- not sent by the document store ----

struct BeginTransactionRequest {
  std::string Database;
  std::shared_ptr<TransactionOptions> Options;
};
struct BeginTransactionResponse {
  Bytes Transaction;
};
struct RollbackRequest {
  std::string Database;
  Bytes Transaction;
};
// Document and Mask are null by default; the three strings name where the document goes.
struct CreateDocumentRequest {
  std::string Parent;
  std::string CollectionId;
  std::string DocumentId;
  std::shared_ptr<::docstoredata::Document> Document;
  std::shared_ptr<DocumentMask> Mask;
};

// ---- getters ----

inline std::shared_ptr<TransactionOptions_ReadOnly> GetReadOnly(const TransactionOptions* o) {
  // Mode is read through the one-of lookup; nullptr when Mode is empty or holds the read-write
  // wrapper.
  auto* m = internal_oneof::Get<TransactionOptions_ReadOnly_>(o, &TransactionOptions::Mode);
  return m ? m->ReadOnly : nullptr;
}
inline std::shared_ptr<TransactionOptions_ReadWrite> GetReadWrite(const TransactionOptions* o) {
  auto* m = internal_oneof::Get<TransactionOptions_ReadWrite_>(o, &TransactionOptions::Mode);
  return m ? m->ReadWrite : nullptr;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadOnly, TransactionOptions)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadWrite, TransactionOptions)

namespace internal_oneof {
// M is the one-of alternative, R the record and V the variant member's type; field points at that
// variant, so one template serves every request kind whose alternative has a ReadTime member.
template <typename M, typename R, typename V>
std::optional<Timestamp> ReadTime(const R* r, V R::*field) {
  auto* m = Get<M>(r, field);
  return m ? m->ReadTime : std::nullopt;
}
// The same shape for alternatives with a Transaction member, answering empty Bytes when another
// alternative or none is held.
template <typename M, typename R, typename V>
Bytes Transaction(const R* r, V R::*field) {
  auto* m = Get<M>(r, field);
  return m ? m->Transaction : Bytes();
}
// And for alternatives with a NewTransaction member, answering nullptr otherwise.
template <typename M, typename R, typename V>
std::shared_ptr<TransactionOptions> NewTransaction(const R* r, V R::*field) {
  auto* m = Get<M>(r, field);
  return m ? m->NewTransaction : nullptr;
}
}  // namespace internal_oneof

// Read-only options carry only a read time in their selector.
inline std::optional<Timestamp> GetReadTime(const TransactionOptions_ReadOnly* r) {
  return internal_oneof::ReadTime<TransactionOptions_ReadOnly_ReadTime>(
      r, &TransactionOptions_ReadOnly::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, TransactionOptions_ReadOnly)

inline Bytes GetTransaction(const BatchGetDocumentsRequest* r) {
  // The template argument names which alternative to look for and the pointer-to-member names
  // which variant holds it; each request passes its own pair.
  return internal_oneof::Transaction<BatchGetDocumentsRequest_Transaction>(
      r, &BatchGetDocumentsRequest::ConsistencySelector);
}
inline std::shared_ptr<TransactionOptions> GetNewTransaction(const BatchGetDocumentsRequest* r) {
  return internal_oneof::NewTransaction<BatchGetDocumentsRequest_NewTransaction>(
      r, &BatchGetDocumentsRequest::ConsistencySelector);
}
inline std::optional<Timestamp> GetReadTime(const BatchGetDocumentsRequest* r) {
  return internal_oneof::ReadTime<BatchGetDocumentsRequest_ReadTime>(
      r, &BatchGetDocumentsRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetTransaction, BatchGetDocumentsRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetNewTransaction, BatchGetDocumentsRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, BatchGetDocumentsRequest)

inline std::shared_ptr<Document> GetFound(const BatchGetDocumentsResponse* r) {
  auto* m =
      internal_oneof::Get<BatchGetDocumentsResponse_Found>(r, &BatchGetDocumentsResponse::Result);
  return m ? m->Found : nullptr;
}
inline std::string GetMissing(const BatchGetDocumentsResponse* r) {
  auto* m =
      internal_oneof::Get<BatchGetDocumentsResponse_Missing>(r, &BatchGetDocumentsResponse::Result);
  return m ? m->Missing : std::string();
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetFound, BatchGetDocumentsResponse)
KIV_DOCSTOREDATA_SHARED_GETTER(GetMissing, BatchGetDocumentsResponse)

inline std::shared_ptr<StructuredQuery> GetStructuredQuery(const RunQueryRequest* r) {
  // Reads the structured query out of the single-alternative QueryType; nullptr when it is empty.
  auto* m = internal_oneof::Get<RunQueryRequest_StructuredQuery>(r, &RunQueryRequest::QueryType);
  return m ? m->StructuredQuery : nullptr;
}
inline Bytes GetTransaction(const RunQueryRequest* r) {
  return internal_oneof::Transaction<RunQueryRequest_Transaction>(
      r, &RunQueryRequest::ConsistencySelector);
}
inline std::shared_ptr<TransactionOptions> GetNewTransaction(const RunQueryRequest* r) {
  return internal_oneof::NewTransaction<RunQueryRequest_NewTransaction>(
      r, &RunQueryRequest::ConsistencySelector);
}
inline std::optional<Timestamp> GetReadTime(const RunQueryRequest* r) {
  return internal_oneof::ReadTime<RunQueryRequest_ReadTime>(r,
                                                            &RunQueryRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetStructuredQuery, RunQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetTransaction, RunQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetNewTransaction, RunQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, RunQueryRequest)

inline bool GetDone(const RunQueryResponse* r) {
  auto* m = internal_oneof::Get<RunQueryResponse_Done>(r, &RunQueryResponse::ContinuationSelector);
  return m ? m->Done : false;
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetDone, RunQueryResponse)

inline std::shared_ptr<StructuredAggregationQuery> GetStructuredAggregationQuery(
    const RunAggregationQueryRequest* r) {
  auto* m = internal_oneof::Get<RunAggregationQueryRequest_StructuredAggregationQuery>(
      r, &RunAggregationQueryRequest::QueryType);
  return m ? m->StructuredAggregationQuery : nullptr;
}
// The same three selector getters as for RunQueryRequest, over this request's own alternative
// types.
inline Bytes GetTransaction(const RunAggregationQueryRequest* r) {
  return internal_oneof::Transaction<RunAggregationQueryRequest_Transaction>(
      r, &RunAggregationQueryRequest::ConsistencySelector);
}
inline std::shared_ptr<TransactionOptions> GetNewTransaction(const RunAggregationQueryRequest* r) {
  return internal_oneof::NewTransaction<RunAggregationQueryRequest_NewTransaction>(
      r, &RunAggregationQueryRequest::ConsistencySelector);
}
inline std::optional<Timestamp> GetReadTime(const RunAggregationQueryRequest* r) {
  return internal_oneof::ReadTime<RunAggregationQueryRequest_ReadTime>(
      r, &RunAggregationQueryRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetStructuredAggregationQuery, RunAggregationQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetTransaction, RunAggregationQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetNewTransaction, RunAggregationQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, RunAggregationQueryRequest)

inline std::shared_ptr<StructuredQuery> GetStructuredQuery(const PartitionQueryRequest* r) {
  auto* m = internal_oneof::Get<PartitionQueryRequest_StructuredQuery>(
      r, &PartitionQueryRequest::QueryType);
  return m ? m->StructuredQuery : nullptr;
}
inline std::optional<Timestamp> GetReadTime(const PartitionQueryRequest* r) {
  return internal_oneof::ReadTime<PartitionQueryRequest_ReadTime>(
      r, &PartitionQueryRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetStructuredQuery, PartitionQueryRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, PartitionQueryRequest)

inline Bytes GetTransaction(const ListDocumentsRequest* r) {
  return internal_oneof::Transaction<ListDocumentsRequest_Transaction>(
      r, &ListDocumentsRequest::ConsistencySelector);
}
inline std::optional<Timestamp> GetReadTime(const ListDocumentsRequest* r) {
  return internal_oneof::ReadTime<ListDocumentsRequest_ReadTime>(
      r, &ListDocumentsRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetTransaction, ListDocumentsRequest)
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, ListDocumentsRequest)

inline std::optional<Timestamp> GetReadTime(const ListCollectionIdsRequest* r) {
  // ListCollectionIdsRequest's selector holds only a read time.
  return internal_oneof::ReadTime<ListCollectionIdsRequest_ReadTime>(
      r, &ListCollectionIdsRequest::ConsistencySelector);
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetReadTime, ListCollectionIdsRequest)

inline std::vector<std::shared_ptr<Status>> GetStatus(const BatchWriteResponse* r) {
  // Copies the vector of status pointers; the Status records stay shared with the response.
  return r ? r->Status : std::vector<std::shared_ptr<Status>>();
}
KIV_DOCSTOREDATA_SHARED_GETTER(GetStatus, BatchWriteResponse)

// ---- response streams ----

// A stream of responses of type R. Recv answers the next response, or EndOfStream() once none is
// left (and on every later call).
template <typename R>
class ResponseStream {
 public:
  // The virtual destructor lets a stream owned through unique_ptr<ResponseStream<R>> be destroyed
  // as its concrete type.
  virtual ~ResponseStream() = default;
  virtual base::Result<std::shared_ptr<R>> Recv() = 0;
};

using BatchGetDocumentsClient = ResponseStream<BatchGetDocumentsResponse>;
using RunQueryClient = ResponseStream<RunQueryResponse>;
using RunAggregationQueryClient = ResponseStream<RunAggregationQueryResponse>;

// A stream that hands out a prepared list of responses in order; it does no I/O.
template <typename R>
class ListStream final : public ResponseStream<R> {
 public:
  // Takes the list by value and moves each shared pointer into the deque, so no reference counts
  // change; a caller that moves its vector in pays no copies.
  explicit ListStream(std::vector<std::shared_ptr<R>> items)
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}

  base::Result<std::shared_ptr<R>> Recv() override {
    // A list that is empty from the start gives EndOfStream() on the first call.
    if (items_.empty()) return EndOfStream();
    // Moved out before pop_front, which then destroys only an empty pointer; e.g. a list of three
    // gives its three items, then the end.
    std::shared_ptr<R> next = std::move(items_.front());
    items_.pop_front();
    return next;
  }

 private:
  // A deque, so taking from the front costs constant time.
  std::deque<std::shared_ptr<R>> items_;
};

// Each factory wraps a prepared list in a ListStream and hands ownership to the caller as the
// matching stream alias; items come out in the order given.
inline std::unique_ptr<BatchGetDocumentsClient> NewBatchGetDocumentsClient(
    std::vector<std::shared_ptr<BatchGetDocumentsResponse>> items) {
  return std::make_unique<ListStream<BatchGetDocumentsResponse>>(std::move(items));
}
inline std::unique_ptr<RunQueryClient> NewRunQueryClient(
    std::vector<std::shared_ptr<RunQueryResponse>> items) {
  return std::make_unique<ListStream<RunQueryResponse>>(std::move(items));
}
inline std::unique_ptr<RunAggregationQueryClient> NewRunAggregationQueryClient(
    std::vector<std::shared_ptr<RunAggregationQueryResponse>> items) {
  return std::make_unique<ListStream<RunAggregationQueryResponse>>(std::move(items));
}

}  // namespace docstoredata
