/*
 * Builds the text forms of the two placeholders: an object quoting both messages, and the type
 * name in brackets.
 */
#include "orvane/dbtype/placeholder.h"

#include "libs/base/strconv.h"

namespace orvane::dbtype {

std::string InvalidValue::String() const {
  return "{\"message\": " + base::Quote(Message) + ", \"error\": " + base::Quote(Err.Message()) +
         "}";
}

std::string UnsupportedType::String() const { return "UnsupportedType[" + Name + "]"; }

}  // namespace orvane::dbtype
