/*
 * Makes blocking Read and Write calls on a ConnectionLink: each one posts its operation with a
 * Waiter and blocks until the I/O thread reports back. An end of stream reads as 0 bytes.
 */
#include "libs/http/link_conn.h"

namespace http {

base::Result<size_t> LinkConn::Read(std::span<char> buf) {
  Waiter waiter;
  link_->PostRawRead(buf, &waiter);
  IoResult r = waiter.Wait();
  if (r.eof) return size_t{0};
  if (!r.error.empty()) return base::New(r.error);
  return r.n;
}

base::Error LinkConn::Write(std::string_view data) {
  if (data.empty()) return base::Error();
  Waiter waiter;
  link_->PostWrite(std::string(data), &waiter, false, true);
  IoResult r = waiter.Wait();
  if (!r.error.empty()) return base::New(r.error);
  return base::Error();
}

}  // namespace http
