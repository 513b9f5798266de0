// libFuzzer's mutator for the evaluation target (tests/fuzz/eval_fuzz.cpp), fuzz build only:
// besides libFuzzer's own byte mutations, an input is replaced by a generated program, gets a
// generated form inserted, or gets the generator's syntax-aware byte changes
// (tests/fuzz/program_gen.h). Inputs stay plain program texts, so a saved finding replays
// without the generator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/eval_bounds.h"
#include "tests/fuzz/program_gen.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  using namespace tarvolk::fuzz;
  std::string text(reinterpret_cast<const char*>(data), size);
  switch (seed % 8) {
    case 0:  // a generated program instead
      text = make_case(seed, 0, {}, false);
      break;
    case 1:
    case 2: {  // a generated form inserted between two characters
      const size_t at = size == 0 ? 0 : (seed / 8) % (size + 1);
      text.insert(at, " " + generate_form(seed) + " ");
      break;
    }
    case 3:
      text = mutate_text(seed, std::move(text));
      break;
    default:
      return LLVMFuzzerMutate(data, size, max_size);
  }
  const size_t bound = std::min(max_size, kMaxEvalInputBytes);
  if (text.size() > bound) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}
