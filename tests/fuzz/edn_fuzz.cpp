// Fuzz target: the data-text parser behind parse_edn on arbitrary bytes, then the display of
// the host value it built. Built for libFuzzer by the fuzz build (TARVOLK_FUZZ) and, with
// tests/fuzz/replay_main.cpp, by the test builds to replay tests/fuzz/regress/edn/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "embed/edn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarvolk::embed::edn::parse(text);
  if (value.is_ok()) {
    (void)value.value().display_within(size_t{1} << 20);
  } else {
    (void)value.error().display();
  }
  return 0;
}
