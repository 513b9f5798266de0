// Rows of the native table whose natives are not built yet: each answers
// ValueError "<name> is not available yet" through one shared function. Remove a line when
// its family file defines the native. Tested by tests/cpp/vm/natives_test.cpp.
#include "core/vm/natives/natives.h"

namespace tarvolk::vm {

#define TVK_PENDING(fn, name) \
  NativeResult fn(VM&, std::span<const VMValue>) { return native_not_available(name); }


#undef TVK_PENDING

}  // namespace tarvolk::vm
