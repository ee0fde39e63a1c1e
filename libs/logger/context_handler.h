// ContextHandler: decorates a handler with attributes taken from the request context.
//
// Start-up registers the functions (RegisterContextAttrFuncs) before the server accepts requests;
// every record logged through a ContextHandler, also through one built before the registration,
// then carries the attributes those functions yield for the record's context, after the record's
// own attributes.
//
// Thread safety: the registered list is swapped atomically; handlers are immutable.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/logger/handler.h"

namespace logger {

// Yields the attributes for a context (possibly none).
using ContextAttrFunc = std::function<std::vector<Attr>(const base::Context&)>;

// Replaces the registered functions with `fns`, in that order. Empty functions are skipped.
void RegisterContextAttrFuncs(std::vector<ContextAttrFunc> fns);

class ContextHandler final : public Handler {
 public:
  explicit ContextHandler(std::shared_ptr<const Handler> inner) : inner_(std::move(inner)) {}

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<const Handler> inner_;
};

}  // namespace logger
