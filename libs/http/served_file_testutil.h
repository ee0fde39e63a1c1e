// ServedFile: a temporary file with the given contents and a mux that serves it at "/f" from a
// handler thread and at "/now" on the I/O thread, for tests of how servers send file bodies.
// The file is removed when the object goes.
//
// Thread safety: build and destroy on the test's thread; the mux's handlers run on any thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libs/http/fileserver.h"
#include "libs/http/handler.h"
#include "libs/http/mux.h"

namespace http {

class ServedFile {
 public:
  explicit ServedFile(const std::string& contents) {
    char pattern[] = "/tmp/served-file-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    path_ = pattern;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    ::close(fd);
    mux_ = std::make_shared<ServeMux>();
    mux_->Handle("/f", MakeHandler([path = path_](ResponseWriter& w, Request& r) {
      ServeFile(w, r, path);
    }));
    mux_->Handle("/now", AtOnce(MakeHandler([path = path_](ResponseWriter& w, Request& r) {
      ServeFile(w, r, path);
    })));
  }
  ~ServedFile() { ::unlink(path_.c_str()); }
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  const std::shared_ptr<ServeMux>& mux() const { return mux_; }

 private:
  std::string path_;
  std::shared_ptr<ServeMux> mux_;
};

}  // namespace http
