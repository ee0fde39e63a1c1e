// The two sentinels of the message vocabulary's readers.
//
// EndOfStream is what a response stream's Recv answers once no response is left; it is not a
// failure. IteratorDone ("no more items in iterator") is what the document store's and the back
// end's iterators answer after their last item. Compare with base::Is or ==.
//
// Thread safety: the sentinels are immutable and may be shared by all threads.
#pragma once

#include "libs/base/error.h"

namespace docstoredata {

// Text "EOF".
const base::Error& EndOfStream();
// Text "no more items in iterator".
const base::Error& IteratorDone();

}  // namespace docstoredata
