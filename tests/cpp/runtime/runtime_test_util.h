// Shared by the runtime tests: evaluation of a text down to its readable form.
#pragma once

#include <string>
#include <string_view>

#include "core/vm/interface.h"
#include "core/vm/printer.h"

namespace tarvolk::vm::testing {

// The readable form of a successful evaluation, or "error: <text>".
inline std::string eval(Runtime& rt, std::string_view src) {
  auto r = rt.eval_str(src);
  if (r.is_err()) return "error: " + r.error().display();
  return value_to_pr_string(rt.vm(), r.value());
}

}  // namespace tarvolk::vm::testing
