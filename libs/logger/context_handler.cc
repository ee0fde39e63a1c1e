/*
 * Keeps one process-wide list of context attribute functions behind an atomic shared pointer.
 * Handle loads a snapshot for each record, appends every function's attributes to a copy of the
 * record and passes the copy to the wrapped handler. Enabled delegates, and WithAttrs and
 * WithGroup rewrap what the inner handler returns, so derived handlers keep adding context
 * attributes.
 */
#include "libs/logger/context_handler.h"

#include <atomic>

namespace logger {
namespace {

using FuncList = std::vector<ContextAttrFunc>;

std::atomic<std::shared_ptr<const FuncList>>& Registered() {
  // The list is allocated and never freed so it outlives static destruction. It starts as an empty
  // list, so load() never yields null.
  static auto* list =
      new std::atomic<std::shared_ptr<const FuncList>>(std::make_shared<const FuncList>());
  return *list;
}

}  // namespace

void RegisterContextAttrFuncs(std::vector<ContextAttrFunc> fns) {
  Registered().store(std::make_shared<const FuncList>(std::move(fns)));
}

bool ContextHandler::Enabled(const base::Context& ctx, Level level) const {
  return inner_->Enabled(ctx, level);
}

base::Error ContextHandler::Handle(const base::Context& ctx, const Record& record) const {
  // One snapshot per record: a concurrent registration swaps in a new list without changing this
  // one. With no functions, the record is passed on uncopied.
  std::shared_ptr<const FuncList> fns = Registered().load();
  if (fns->empty()) return inner_->Handle(ctx, record);
  Record copy = record;
  for (const ContextAttrFunc& f : *fns) {
    if (!f) continue;
    for (Attr& a : f(ctx)) copy.attrs.push_back(std::move(a));
  }
  return inner_->Handle(ctx, copy);
}

std::shared_ptr<const Handler> ContextHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::make_shared<ContextHandler>(inner_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<const Handler> ContextHandler::WithGroup(std::string_view name) const {
  return std::make_shared<ContextHandler>(inner_->WithGroup(name));
}

}  // namespace logger
