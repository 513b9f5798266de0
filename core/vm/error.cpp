// VMError display texts, kind keywords and catchability, from vm_errors.def.
// Tested by tests/cpp/vm/value_test.cpp (VMErrorTest).
#include "core/vm/error.h"

namespace tarvolk::vm {

namespace {

struct KindInfo {
  std::string_view keyword;
  bool catchable;
  std::string_view text;
};

// One entry per line of vm_errors.def, in file order, so an entry's position is the place of its
// line in that file; info relies on this matching the kind's number.
constexpr KindInfo kKinds[] = {
#define TVK_VM_ERROR(num, kind, keyword, catchable, text) {keyword, catchable, text},
#include "core/vm/vm_errors.def"
#undef TVK_VM_ERROR
};
static_assert(sizeof kKinds / sizeof kKinds[0] == 15, "the machine has 15 error kinds");

// Checks at compile time that the def file numbers its kinds 0, 1, 2 and so on, with no gap or
// repeat, so indexing kKinds by a kind's value reaches that kind's own entry.
constexpr bool kinds_dense() {
  uint8_t i = 0;
#define TVK_VM_ERROR(num, kind, keyword, catchable, text) \
  if (num != i++) return false;
#include "core/vm/vm_errors.def"
#undef TVK_VM_ERROR
  return true;
}
static_assert(kinds_dense(), "error kinds must be numbered densely in order");

// Indexes by the kind's underlying number, which kinds_dense ties to the matching table slot.
const KindInfo& info(VMErrorKind k) { return kKinds[static_cast<uint8_t>(k)]; }

// Replaces each "{}" of the template in turn by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" with no argument left is copied as it stands, and extra arguments are dropped:
    // fill("a {} b {}", {"x"}) gives "a x b {}".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

std::string_view VMError::error_type() const { return info(kind).keyword; }
bool VMError::is_catchable() const { return info(kind).catchable; }

std::string VMError::display() const {
  const std::string_view t = info(kind).text;
  // Each case passes the fields its kind uses, in the order of its template's "{}" slots.
  switch (kind) {
    case VMErrorKind::TypeError:
    case VMErrorKind::ValueError:
    case VMErrorKind::UndefinedGlobal:
    case VMErrorKind::AssertionFailed:
      return fill(t, {text});
    case VMErrorKind::InvalidOpcode:
      return fill(t, {std::to_string(opcode)});
    case VMErrorKind::ArityMismatch:
      return fill(t, {std::to_string(expected), std::to_string(got)});
    case VMErrorKind::IndexOutOfBounds:
      return fill(t, {std::to_string(index), std::to_string(len)});
    case VMErrorKind::EffectNotHandled:
      // Without a name, the template is not used and the effect is shown by number: effect_id 3
      // gives "Unhandled effect: effect #3".
      if (effect_name) return fill(t, {*effect_name});
      return "Unhandled effect: effect #" + std::to_string(effect_id);
    case VMErrorKind::OperationNotHandled:
      if (effect_name) return fill(t, {*effect_name, text});
      return "Unhandled operation '" + text + "' on effect #" + std::to_string(effect_id);
    // Kinds that carry no fields show their template unchanged.
    default:
      return std::string(t);
  }
}

}  // namespace tarvolk::vm
