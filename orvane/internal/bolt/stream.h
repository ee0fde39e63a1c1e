// stream: one query result while it is read from a pipelined connection (the StreamHandle that
// the connection hands out), and openstreams, the bookkeeping of the open results of one
// connection: which one's replies are being read now, how many are open (paused ones included),
// and the generation key that makes handles of an earlier generation (before a reset) or of
// another connection foreign.
//
// Used by one task at a time (the connection's user).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "orvane/db/record.h"
#include "orvane/db/summary.h"
#include "orvane/internal/db/records.h"

namespace orvane::bolt {

// "invalid stream handle".
const base::Error& errInvalidStream();

class stream final : public internal::db::Stream, public std::enable_shared_from_this<stream> {
 public:
  explicit stream(int fetch_size) : fetchSize(fetch_size) {}

  // Back to the state of a new stream of fetch_size, for the connection's next query. The record
  // list keeps a small storage. Only for a stream that nothing but the connection holds any more.
  // Every field is reset here: a field added below is reset here too.
  void restart(int fetch_size);

  void push(db::Record rec) { fifo.push_back(std::move(rec)); }

  // Stores the answer into *out (an empty one) when one is ready: the first buffered record, else
  // the error, else the summary. False when none is ready yet.
  bool bufferedNext(internal::db::NextResult* out);
  // Moves every buffered record to the back of *into (by AppendRecord).
  void takeRecords(std::vector<db::Record>* into);
  void emptyRecords() {
    fifo.clear();
    head = 0;
  }
  // The error, but only once no record is buffered.
  base::Error Err() const { return head == fifo.size() ? err : base::Error(); }
  db::StreamSummary ToSummary() const { return {hadRecord, !keys.empty()}; }

  bool attached = false;
  db::Keys keys;  // shared by every record of the stream
  // The buffered records are fifo[head..]. The storage is kept when they are all taken, so a
  // stream read as its records arrive costs no allocation per record.
  std::vector<db::Record> fifo;
  size_t head = 0;
  std::shared_ptr<const db::Summary> sum;
  base::Error err;
  int64_t qid = -1;
  int fetchSize;
  // The generation the stream was attached in and the bookkeeping it was attached to; 0 and
  // null while it is not attached or once it was removed.
  int64_t key = 0;
  const void* owner = nullptr;
  bool endOfBatch = false;
  bool discarding = false;
  int64_t tfirst = -1;
  bool hadRecord = false;
  // While a caller takes every record at once (NextAll): where arriving records go instead of
  // the fifo.
  std::vector<db::Record>* drainTo = nullptr;
};

class openstreams {
 public:
  // Forgets every open stream and starts a new generation.
  void reset();
  // Makes s current and counts it, unless another stream is current.
  void attach(const std::shared_ptr<stream>& s);
  // Uncounts s and makes it foreign; no stream is current afterwards when s was.
  void remove(stream* s);
  void pause() { curr = nullptr; }
  void resume(const std::shared_ptr<stream>& s) {
    if (curr == nullptr) curr = s;
  }
  // Ends the current stream with err and no summary, and removes it.
  void detach(const base::Error& err);

  // The stream behind a handle of this family, or errInvalidStream(). The pointer is valid while
  // the handle is held; taking it costs no shared count.
  static base::Result<stream*> getUnsafe(const internal::db::StreamHandle& h);
  // Nothing for a stream attached here in the current generation, else errInvalidStream().
  base::Error isSafe(const stream* s) const;

  // The current stream is held here; paused ones only by their users' handles and their
  // pending handlers.
  std::shared_ptr<stream> curr;
  int num = 0;
  // Counts the generations of this bookkeeping; a stream also records which bookkeeping it was
  // attached to, so that equal counts of two connections never mix.
  int64_t key = 0;
};

}  // namespace orvane::bolt
