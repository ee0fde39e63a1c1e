/*
 * Checks a connection's state against the states a request allows, putting the allowed list into
 * the error on a miss, and gives out transaction handles taken from the wall clock.
 */
#include "orvane/internal/bolt/conn_state.h"

#include <chrono>
#include <string>

#include "libs/base/format.h"

namespace orvane::bolt {

base::Error checkState(int state, std::initializer_list<int> allowed) {
  for (int s : allowed) {
    if (s == state) return {};
  }
  // Only reached on a miss: state 1 with allowed {2, 0} builds "[2 0]", a space before each number
  // after the first.
  std::string list = "[";
  for (int s : allowed) {
    if (list.size() > 1) list += ' ';
    list += std::to_string(s);
  }
  return base::New(base::Sprintf("invalid state %d, expected: %s", state, list + "]"));
}

TxHandle newTxHandle() {
  // The handle is whole seconds since the epoch, so two transactions begun within one second get
  // equal handles.
  return static_cast<TxHandle>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace orvane::bolt
