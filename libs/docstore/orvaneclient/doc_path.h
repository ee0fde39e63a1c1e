// docPath: a document path split into its segments, with the parts the statements need.
//
// A full path is "stores/<store id>" (the store root, naming the store node) or that followed by
// pairs "/<collection id>/<document id>". newDocPath checks only the shape (an even number of at
// least two segments, the first "stores"); segments may be empty and hold anything but "/". The
// derived parts are computed without further checks.
//
// Thread safety: plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace orvaneclient {

class docPath {
 public:
  // The collection id (the second-to-last segment).
  const std::string& collID() const { return segments_[segments_.size() - 2]; }
  // Every segment but the last, joined with "/".
  std::string collPath() const;
  // The document id (the last segment).
  const std::string& id() const { return segments_.back(); }
  // The store id (the second segment).
  const std::string& storeID() const { return segments_[1]; }
  // True for "stores/<store id>".
  bool isStoreRoot() const { return segments_.size() == 2; }
  // The parent of a document: the document two segments up, or the store node (collection path
  // "stores", id the store id) for a top-level document. Not for the store root.
  docPath parentDocPath() const;

  const std::vector<std::string>& segments() const { return segments_; }

 private:
  friend base::Result<docPath> newDocPath(std::string_view path);
  explicit docPath(std::vector<std::string> segments) : segments_(std::move(segments)) {}

  std::vector<std::string> segments_;  // at least two, an even number, the first "stores"
};

// Splits and checks a path: "invalid path format: <path>" for fewer than two or an odd number of
// segments, "path must start with 'stores': <path>" when the first is not exactly "stores".
base::Result<docPath> newDocPath(std::string_view path);

}  // namespace orvaneclient
