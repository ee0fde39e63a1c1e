// File access for the loader and the validator, with failures that keep their errno so that
// callers can tell a missing file from an unreadable one. Texts follow the common form
// "open config.yaml: no such file or directory".
//
// Thread safety: pure (system calls only).
#pragma once

#include <sys/stat.h>

#include <string>

#include "libs/base/error.h"
#include "libs/base/result.h"

namespace kiv::config {

class FileError final : public base::ErrorObject {
 public:
  FileError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  int err() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// The errno of a FileError anywhere in err's chain, or 0.
int FileErrno(const base::Error& err);

base::Result<std::string> ReadWholeFile(const std::string& path);
base::Result<struct stat> StatPath(const std::string& path);

}  // namespace kiv::config
