// The JSON handler, and the key=value text handler behind the plain standard-error logger.
//
// JSON lines look like
//   {"time":"2026-01-02T15:04:05.000+01:00","level":"INFO","msg":"Server listening","addr":":8080"}
// with "source" after "msg" when asked for, then the bound and the record's attributes in order.
// A group is a nested object; an empty group is left out, a group with an empty key is inlined;
// durations are nanoseconds, instants RFC 3339 texts, errors their text.
//
// The text form ("INFO message k=v g.k2=\"two words\"") quotes texts that need it and flattens
// groups into dotted keys; it has no time (the plain output adds it).
//
// Thread safety: a handler and those derived from it share one mutex, held for the single write
// of a finished line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/logger/handler.h"
#include "libs/logger/writer.h"

namespace logger {

std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> w, Level level,
                                              bool add_source);
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> w, Level level);

}  // namespace logger
