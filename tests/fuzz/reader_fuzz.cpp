// Fuzz target: the reader on arbitrary bytes, then the debug printer over what it read. Built
// for libFuzzer by the fuzz build (TARVOLK_FUZZ) and, with tests/fuzz/replay_main.cpp, by the
// test builds to replay tests/fuzz/regress/reader/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto forms = tarvolk::Reader(text).read_all();
  if (forms.is_ok()) {
    for (const tarvolk::Value& form : forms.value()) (void)form.debug_string();
  } else {
    (void)forms.error().display();
  }
  return 0;
}
