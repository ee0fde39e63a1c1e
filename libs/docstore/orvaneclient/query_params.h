// queryParams: the named parameters of one statement.
//
// Every value of a statement travels as a parameter. Named parameters are added with `add`;
// generated ones with `New`, whose names are "p" followed by the number of parameters held before
// (so a map that holds only "coll_path" gives p1, p2, ... and an empty one starts at p0). A name
// occurs at most once.
//
// Thread safety: belongs to the one task that builds the statement.
#pragma once

#include <string>

#include "libs/base/result.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

class queryParams {
 public:
  // Stores v under name and returns the name; "parameter %q already exists" when it is taken,
  // leaving the map unchanged.
  base::Result<std::string> add(const std::string& name, orvane::dbtype::Value v);
  // Stores v under the next generated name and returns it. (`new` in the design; a C++ keyword.)
  base::Result<std::string> New(orvane::dbtype::Value v);

  const orvane::dbtype::Map& map() const { return params_; }

 private:
  orvane::dbtype::Map params_;
};

}  // namespace orvaneclient
