// ResponseRecorder: a ResponseWriter that keeps the reply in memory, for handler tests.
//
// The status is the first WriteHeader's (200 when Write came first); `sent_header` is the header
// as it stood at that moment, as a client would have received it.
//
// Thread safety: none; one handler thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "libs/http/response_writer.h"

namespace http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    code = status;
    sent_header = header_;
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return {};
  }
  base::Error Flush() override {
    ++flushes;
    return {};
  }
  void Abort() override { aborted = true; }

  int code = 200;
  bool aborted = false;
  Header sent_header;
  std::string body;
  int flushes = 0;

 private:
  Header header_;
  bool wrote_header_ = false;
};

}  // namespace http
