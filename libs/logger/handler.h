// Handler: the back end of a Logger, which decides whether a record is written and writes it.
//
// Handlers are immutable once built: WithAttrs and WithGroup return new handlers that share what
// they can with the original (a family of handlers writes under one lock). A Logger never passes
// an empty attribute list to WithAttrs or an empty name to WithGroup.
//
// Thread safety: every method may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/logger/level.h"
#include "libs/logger/record.h"

namespace logger {

class Handler {
 public:
  virtual ~Handler() = default;

  // True when a record at `level` would be written.
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  // Writes the record; the error is the writer's, and callers normally drop it.
  virtual base::Error Handle(const base::Context& ctx, const Record& record) const = 0;
  // A handler that adds `attrs` (under the current group) to every record.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute under the group `name`.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

}  // namespace logger
