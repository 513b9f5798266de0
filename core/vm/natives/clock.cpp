// The clock native nano-time. Tested by tests/cpp/vm/natives_test.cpp.
#include <ctime>

#include "core/vm/natives/args.h"

namespace tarvolk::vm {

// Nanoseconds since the Unix epoch (wrapping 64-bit arithmetic; 0 before the epoch). The
// arguments are ignored.
NativeResult native_nano_time(VM&, natives::Args) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return Ok(VMValue::integer(0));
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
                      static_cast<uint64_t>(ts.tv_nsec);
  return Ok(VMValue::integer(static_cast<int64_t>(ns)));
}

}  // namespace tarvolk::vm
