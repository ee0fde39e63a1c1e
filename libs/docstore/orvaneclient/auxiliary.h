// ListIterator: the iterators that the back end's listings hand to the document store, over a
// finished list of items or a held error.
//
// Next gives the items in order; once they are used up it holds docstoredata::IteratorDone(), and
// a held error is given again on every later call.
//
// Thread safety: belongs to the one caller that received it.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "libs/docstore/docstoredata/errors.h"
#include "libs/docstore/orvaneclient/client.h"

namespace orvaneclient {

template <typename T>
class ListIterator final : public Iterator<T> {
 public:
  explicit ListIterator(std::vector<T> items)
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
  explicit ListIterator(base::Error err) : err_(std::move(err)) {}

  base::Result<T> Next() override {
    if (err_) return err_;
    if (items_.empty()) {
      err_ = docstoredata::IteratorDone();
      return err_;
    }
    T next = std::move(items_.front());
    items_.pop_front();
    return next;
  }

 private:
  std::deque<T> items_;
  base::Error err_;
};

template <typename T>
std::unique_ptr<Iterator<T>> newListIterator(std::vector<T> items) {
  return std::make_unique<ListIterator<T>>(std::move(items));
}

template <typename T>
std::unique_ptr<Iterator<T>> newErrorIterator(base::Error err) {
  return std::make_unique<ListIterator<T>>(std::move(err));
}

}  // namespace orvaneclient
