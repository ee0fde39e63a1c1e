/*
 * add stores each value under a name that must not be taken, and New generates the name "p" plus
 * the count of values held and passes it to add.
 */
#include "libs/docstore/orvaneclient/query_params.h"

#include <utility>

#include "libs/base/format.h"

namespace orvaneclient {

base::Result<std::string> queryParams::add(const std::string& name, orvane::dbtype::Value v) {
  auto [it, inserted] = params_.try_emplace(name, std::move(v));
  if (!inserted) return base::Errorf("parameter %q already exists", name);
  return name;
}

base::Result<std::string> queryParams::New(orvane::dbtype::Value v) {
  return add(base::Sprintf("p%d", params_.size()), std::move(v));
}

}  // namespace orvaneclient
