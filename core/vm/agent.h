// The agent journal: numbered revisions of the values that agent-mode evaluation defines or
// updates, the classification of top-level forms, and the result of one agent form.
// Runtime::eval_str_agent and its helpers are in agent.cpp. Tested by
// tests/cpp/runtime/agent_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// One recorded value of a name.
struct Revision {
  uint32_t index = 0;               // 1 for the first revision of a name, then +1
  VMValue value;                    // the recorded value
  std::optional<uint32_t> parent;   // the revision it derives from
  // The runtime (Runtime::serial) whose machine holds `value`. A journal may be used with
  // several engines; a value that refers into another machine's heap or interner is read as
  // nil there instead of being taken for an unrelated object of this machine.
  uint64_t owner = 0;
};

// The revisions of one name.
struct SymbolJournal {
  std::string root;             // the name
  uint32_t next_index = 1;      // the number the next revision gets
  std::vector<Revision> revisions;  // oldest first
};

// The caller's record of revisions, kept across calls and engines.
class AgentJournal {
 public:
  AgentJournal() = default;

  // Appends a revision of `root` (value recorded by runtime `owner`); its parent is `parent`
  // when given, else the newest revision's index. None, and nothing recorded, when the name
  // contains "@" or its revision numbers are used up. Returns (index, parent).
  std::optional<std::pair<uint32_t, std::optional<uint32_t>>> record(
      std::string_view root, VMValue value, std::optional<uint32_t> parent, uint64_t owner = 0);
  // The newest revision's index; none when the name has no revisions.
  std::optional<uint32_t> latest_index(std::string_view root) const;
  // The name's revisions, oldest first; nullptr when the name has no entry. Pointers stay
  // valid until the next record.
  const std::vector<Revision>* revisions(std::string_view root) const;
  const SymbolJournal* journal(std::string_view root) const;
  size_t size() const { return journals_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Looked up by string_view (transparent hash and equality).
  std::unordered_map<std::string, SymbolJournal, TextHash, std::equal_to<>> journals_;
};

// How agent mode treats one top-level form.
struct FormKind {
  enum class Kind : uint8_t { Def = 0, Updater, ThreadedUpdater, RevisionsQuery, Other };
  Kind kind = Kind::Other;
  // Def: the defined name; Updater, ThreadedUpdater: the root; RevisionsQuery: the symbol.
  std::string name;

  static FormKind other() { return {}; }
};

// The classification of a top-level form (Meta wrappers looked through).
FormKind classify_form(const Value& form);
// One of the 13 updater names ("pop", "conj", ..., "merge-with").
bool is_whitelisted_updater(std::string_view name);
// "over" and "sett": their target is their last argument.
bool is_data_last_updater(std::string_view name);

// The result of one agent-mode form.
struct AgentEvalResult {
  VMValue value;
  std::optional<std::string> lineage_message;
};

}  // namespace tarvolk::vm
