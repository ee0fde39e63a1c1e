#include "libs/http/response_writer.h"

namespace http {

const base::Error& ErrNotSupported() {
  static const base::Error err = base::New("http: Hijack is not supported");
  return err;
}

const base::Error& ErrBodyNotAllowed() {
  static const base::Error err =
      base::New("http: request method or response status code does not allow body");
  return err;
}

const base::Error& ErrHijacked() {
  static const base::Error err = base::New("http: connection has been hijacked");
  return err;
}

base::Result<std::unique_ptr<Conn>> ResponseWriter::Hijack() { return ErrNotSupported(); }

}  // namespace http
