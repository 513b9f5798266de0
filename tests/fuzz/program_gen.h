// The seeded program generator of the hostile-input tests (tests/fuzz/program_gen.cpp). Its
// output is the test: the programs are run by tests/fuzz/fuzz_programs.cpp and spliced into
// inputs by the evaluation fuzz target's mutator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvolk::fuzz {

// The corpus file of valid texts written by tests/fuzz/fuzz_corpus.py: one program a line,
// "\n" standing for a line feed and "\\" for a backslash. Empty when `path` is empty.
std::vector<std::string> load_corpus(const std::string& path);

// The program of case `index` of a run with `seed`: generated, a mutated generated one, or a
// mutated corpus text. `shallow` leaves out deep data and bottomless recursion.
std::string make_case(uint64_t seed, uint64_t index, const std::vector<std::string>& corpus,
                      bool shallow);

// One generated top-level form (a definition, a macro and its use, or an expression).
std::string generate_form(uint64_t seed);

// A few byte-level changes to `text`, chosen by `seed`.
std::string mutate_text(uint64_t seed, std::string text);

}  // namespace tarvolk::fuzz
