/*
 * Each sentinel is a function-local static, built once on its first call, so every caller gets the
 * same object.
 */
#include "libs/docstore/docstoredata/errors.h"

namespace docstoredata {

const base::Error& EndOfStream() {
  static const base::Error kErr = base::New("EOF");
  return kErr;
}

const base::Error& IteratorDone() {
  static const base::Error kErr = base::New("no more items in iterator");
  return kErr;
}

}  // namespace docstoredata
