#include "orvane/internal/bolt/stream.h"

#include <typeinfo>

namespace orvane::bolt {

const base::Error& errInvalidStream() {
  static const base::Error err = base::New("invalid stream handle");
  return err;
}

void stream::restart(int fetch_size) {
  // The storage of a few records is kept; a long result's would stay with the idle connection.
  constexpr size_t kKeptRecords = 16;
  if (fifo.capacity() > kKeptRecords) {
    fifo = std::vector<db::Record>();
  } else {
    fifo.clear();
  }
  head = 0;
  attached = false;
  keys = db::Keys();
  sum = nullptr;
  err = base::Error();
  qid = -1;
  fetchSize = fetch_size;
  key = 0;
  owner = nullptr;
  endOfBatch = false;
  discarding = false;
  tfirst = -1;
  hadRecord = false;
  drainTo = nullptr;
}

bool stream::bufferedNext(internal::db::NextResult* out) {
  if (head < fifo.size()) {
    out->Record = std::move(fifo[head]);
    if (++head == fifo.size()) emptyRecords();
    return true;
  }
  if (err) {
    out->Err = err;
    return true;
  }
  if (sum) {
    out->Summary = sum;
    return true;
  }
  return false;
}

void stream::takeRecords(std::vector<db::Record>* into) {
  if (head == fifo.size()) return;
  for (size_t i = head; i < fifo.size(); ++i) internal::db::AppendRecord(*into, std::move(fifo[i]));
  emptyRecords();
}

void openstreams::reset() {
  num = 0;
  curr = nullptr;
  ++key;
}

void openstreams::attach(const std::shared_ptr<stream>& s) {
  if (curr != nullptr) return;
  ++num;
  curr = s;
  s->key = key;
  s->owner = this;
}

void openstreams::remove(stream* s) {
  --num;
  s->key = 0;
  s->owner = nullptr;
  if (curr.get() == s) curr = nullptr;
}

void openstreams::detach(const base::Error& err) {
  std::shared_ptr<stream> s = curr;
  if (s == nullptr) return;
  s->sum = nullptr;
  s->err = err;
  remove(s.get());
}

base::Result<stream*> openstreams::getUnsafe(const internal::db::StreamHandle& h) {
  // stream is final, so its dynamic type tells at once whether the handle is one, without the
  // search of the class graph that a dynamic_cast makes.
  if (h == nullptr) return errInvalidStream();
  const internal::db::Stream& handle = *h;
  if (typeid(handle) != typeid(stream)) return errInvalidStream();
  return static_cast<stream*>(h.get());
}

base::Error openstreams::isSafe(const stream* s) const {
  return s->owner == this && s->key == key ? base::Error() : errInvalidStream();
}

}  // namespace orvane::bolt
