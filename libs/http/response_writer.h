// ResponseWriter: how a handler answers a request.
//
// The handler sets header() fields, then calls WriteHeader once (optional: the first Write sends
// 200), then Write any number of times. Header changes after WriteHeader have no effect. A second
// WriteHeader is ignored. Flush sends what is buffered to the client now. Hijack takes the
// connection over (the server then neither writes nor reads it any more) for connection upgrades;
// writers that cannot do that answer an error. Abort ends the response as failed (a proxied body
// that broke off mid-way): the client sees it cut short, never complete.
//
// Thread safety: used only by the thread running the handler; the writer is valid until
// ServeHTTP returns (or, after Hijack, the Conn lives on by itself).
#pragma once

#include <memory>
#include <string_view>

#include "libs/base/result.h"
#include "libs/http/conn.h"
#include "libs/http/header.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; fails once the client has gone, the handler's time ran out, or the method
  // or status allows no body ("http: request method or response status code does not allow
  // body").
  virtual base::Error Write(std::string_view data) = 0;
  // Writes `length` bytes of the open file `fd` from `offset` as body bytes, as Write would; the
  // caller keeps fd open until it returns. Fails with "file shrank while being served" when the
  // file has fewer bytes. Writers on a plain socket send it with sendfile, without a copy.
  virtual base::Error WriteFile(int fd, int64_t offset, int64_t length);
  virtual base::Error Flush() { return base::Error(); }
  // Ends the response as failed: HTTP/1.1 closes the connection without completing the body,
  // HTTP/2 resets the stream; later writes fail. Writers that buffer the response pass it on or
  // answer an error of their own. Writers with nothing to cut short ignore it.
  virtual void Abort() {}
  // After a successful Hijack the handler owns the byte stream: bytes the client sent after the
  // request come first from Read, and the handler writes the raw response itself.
  virtual base::Result<std::unique_ptr<Conn>> Hijack();
};

// Hijack's error for writers that do not support it: "http: Hijack is not supported".
const base::Error& ErrNotSupported();
// The error Write returns when the method or status allows no body.
const base::Error& ErrBodyNotAllowed();
// The error Write returns after the connection was hijacked, and Hijack on a second call:
// "http: connection has been hijacked".
const base::Error& ErrHijacked();
// WriteFile's error when the file has fewer bytes than asked for.
const base::Error& ErrFileShrank();

}  // namespace http
