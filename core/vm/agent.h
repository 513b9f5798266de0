// The agent journal: numbered revisions of the values that agent-mode evaluation defines or
// updates, the classification of top-level forms, and the result of one agent form.
// Runtime::eval_str_agent and its helpers are in agent.cpp. Tested by
// tests/cpp/runtime/agent_test.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

class VM;

// A recorded value in a form that belongs to no machine, so that every runtime sharing a
// journal reads every revision, even after the recording runtime is gone. The embedding
// supplies the form (the host value, see embed/engine.h); the journal owns it.
class RecordedValue {
 public:
  virtual ~RecordedValue() = default;
  // The value made anew in `vm`; parts that cannot leave a machine (closures, atoms, ...) come
  // back as nil. Allocates; a collection point first, then none until it returns; the result
  // is not rooted.
  virtual VMValue to_vm(VM& vm) const = 0;
  // Whether to_vm gives back everything (no part was replaced by a label). A value that lost
  // parts equals nothing in another machine.
  virtual bool complete() const = 0;
};

// Turns a value of `vm` into its recorded form. Reads the machine only.
using ValueRecorder = std::unique_ptr<const RecordedValue> (*)(const VM& vm, VMValue value);

// One recorded value of a name.
struct Revision {
  uint32_t index = 0;               // 1 for the first revision of a name, then +1
  // The value as the recording runtime holds it: its own machine's value, used only by that
  // runtime (Runtime::serial `owner`) and only while the machine still holds it.
  VMValue value;
  std::optional<uint32_t> parent;   // the revision it derives from
  uint64_t owner = 0;
  // The value in the form that every runtime reads; never null.
  std::unique_ptr<const RecordedValue> recorded;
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
  // A journal that keeps values in the form `recorder` makes.
  explicit AgentJournal(ValueRecorder recorder) : recorder_(recorder) {}

  // Appends a revision of `root`: `value`, a value of `vm`, recorded by runtime `owner`; its
  // parent is `parent` when given, else the newest revision's index. None, and nothing
  // recorded, when the name contains "@" or its revision numbers are used up. Returns (index,
  // parent). Reads the machine; allocates only outside it.
  std::optional<std::pair<uint32_t, std::optional<uint32_t>>> record(
      std::string_view root, const VM& vm, VMValue value, std::optional<uint32_t> parent,
      uint64_t owner);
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
  ValueRecorder recorder_;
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
