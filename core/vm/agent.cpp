// Agent mode: the journal of revisions, the classification of top-level forms, and
// Runtime::eval_str_agent with its recording and revision-query answers.
// Tested by tests/cpp/runtime/agent_test.cpp.
#include "core/vm/agent.h"

#include <array>
#include <limits>

#include "core/list.h"
#include "core/reader.h"
#include "core/vm/interface.h"

namespace tarvolk::vm {

// =============================================================================================
// The journal
// =============================================================================================

std::optional<std::pair<uint32_t, std::optional<uint32_t>>> AgentJournal::record(
    std::string_view root, const VM& vm, VMValue value, std::optional<uint32_t> parent,
    uint64_t owner) {
  // Revision names are "root@N": a name that already holds "@" is never recorded.
  if (root.find('@') != std::string_view::npos) return std::nullopt;
  auto it = journals_.find(root);
  if (it == journals_.end()) {
    it = journals_.emplace(std::string(root), SymbolJournal{std::string(root), 1, {}}).first;
  }
  SymbolJournal& j = it->second;
  // Indices are 32-bit and never reused: once they run out nothing more is recorded.
  if (j.next_index == std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::unique_ptr<const RecordedValue> recorded = recorder_(vm, value);
  const uint32_t index = j.next_index++;
  if (!parent && !j.revisions.empty()) parent = j.revisions.back().index;
  j.revisions.push_back(Revision{index, value, parent, owner, std::move(recorded)});
  return std::make_pair(index, parent);
}

std::optional<uint32_t> AgentJournal::latest_index(std::string_view root) const {
  const SymbolJournal* j = journal(root);
  if (j == nullptr || j->revisions.empty()) return std::nullopt;
  return j->revisions.back().index;
}

const std::vector<Revision>* AgentJournal::revisions(std::string_view root) const {
  const SymbolJournal* j = journal(root);
  return j ? &j->revisions : nullptr;
}

const SymbolJournal* AgentJournal::journal(std::string_view root) const {
  auto it = journals_.find(root);
  return it == journals_.end() ? nullptr : &it->second;
}

// =============================================================================================
// Classifying forms
// =============================================================================================

namespace {

constexpr std::array<std::string_view, 13> kUpdaters = {
    "pop",   "conj",   "disj",   "into",     "over",      "sett",      "assoc",
    "merge", "update", "dissoc", "assoc-in", "update-in", "merge-with",
};

// The name of a symbol without namespace (Meta looked through), else none.
std::optional<std::string_view> plain_symbol(const Value& v) {
  const Value& s = v.strip_meta();
  if (!s.is_Symbol() || s.as_symbol().has_ns()) return std::nullopt;
  return s.as_symbol().name();
}

// The list behind `v` (Meta looked through), else nullptr.
const List* as_list(const Value& v) {
  const Value& s = v.strip_meta();
  return s.is_List() ? &s.as_list() : nullptr;
}

FormKind kind_of(FormKind::Kind k, std::string_view name) {
  return FormKind{k, std::string(name)};
}

bool names_updater(const Value& v) {
  if (auto name = plain_symbol(v)) return is_whitelisted_updater(*name);
  if (const List* l = as_list(v); l != nullptr && !l->is_empty()) {
    if (auto head = plain_symbol(l->operator[](0))) return is_whitelisted_updater(*head);
  }
  return false;
}

}  // namespace

bool is_whitelisted_updater(std::string_view name) {
  for (std::string_view u : kUpdaters) {
    if (u == name) return true;
  }
  return false;
}

bool is_data_last_updater(std::string_view name) { return name == "over" || name == "sett"; }

FormKind classify_form(const Value& form) {
  using K = FormKind::Kind;
  const List* list = as_list(form);
  if (list == nullptr || list->is_empty()) return FormKind::other();
  const std::optional<std::string_view> head = plain_symbol((*list)[0]);
  if (!head) return FormKind::other();
  const size_t n = list->len();

  if (*head == "def" || *head == "defn") {
    if (n < 2) return FormKind::other();
    if (auto name = plain_symbol((*list)[1])) return kind_of(K::Def, *name);
    return FormKind::other();
  }
  if (*head == "->" || *head == "->>") {
    if (n < 3) return FormKind::other();
    auto root = plain_symbol((*list)[1]);
    if (!root || !names_updater((*list)[n - 1])) return FormKind::other();
    return kind_of(K::ThreadedUpdater, *root);
  }
  if (*head == "+>>") {
    if (n < 3) return FormKind::other();
    if (auto root = plain_symbol((*list)[n - 1])) return kind_of(K::ThreadedUpdater, *root);
    return FormKind::other();
  }
  if (*head == "revisions") {
    if (n != 2) return FormKind::other();
    const List* quoted = as_list((*list)[1]);
    if (quoted == nullptr || quoted->len() != 2) return FormKind::other();
    auto q = plain_symbol((*quoted)[0]);
    auto sym = plain_symbol((*quoted)[1]);
    if (!q || *q != "quote" || !sym) return FormKind::other();
    return kind_of(K::RevisionsQuery, *sym);
  }
  if (is_whitelisted_updater(*head)) {
    if (n < 2) return FormKind::other();
    const Value& target = is_data_last_updater(*head) ? (*list)[n - 1] : (*list)[1];
    if (auto root = plain_symbol(target)) return kind_of(K::Updater, *root);
    return FormKind::other();
  }
  return FormKind::other();
}

// =============================================================================================
// Agent evaluation
// =============================================================================================

namespace {

// Whether the revision's machine value is usable here: recorded by this runtime, and still
// held by its machine (a later definition of "root@N" may have let it go).
bool holds_machine_value(const Revision& r, const VM& vm, uint64_t serial) {
  if (r.owner != serial) return false;
  return !r.value.is_heap_ref() || vm.heap().contains(r.value.heap_key());
}

// A revision's value in this runtime: the recording runtime's own value where it still holds
// it (closures and atoms stay themselves there), else the value made from the recorded form.
// Allocates; see RecordedValue::to_vm for collection.
VMValue revision_value(const Revision& r, VM& vm, uint64_t serial) {
  return holds_machine_value(r, vm, serial) ? r.value : r.recorded->to_vm(vm);
}

}  // namespace

std::optional<std::string> Runtime::maybe_record_revision(AgentJournal& journal,
                                                          std::string_view root, VMValue value,
                                                          std::optional<uint32_t> parent) {
  // 1. A value equal to the newest revision's is not recorded again. A value that lost parts
  // on the way to the recorded form equals nothing outside its machine.
  if (const std::vector<Revision>* revs = journal.revisions(root); revs && !revs->empty()) {
    const Revision& newest = revs->back();
    if (holds_machine_value(newest, vm_, serial_) || newest.recorded->complete()) {
      // `value` need not be rooted: nothing collects until the comparison is done.
      GcInhibitScope no_gc(vm_.heap());
      if (vm_.values_equal(revision_value(newest, vm_, serial_), value)) return std::nullopt;
    }
  }
  // 2. Names holding "@" are never recorded.
  auto recorded = journal.record(root, vm_, value, parent, serial_);
  if (!recorded) return std::nullopt;
  const auto [index, from] = *recorded;
  // 3. The revision global; the name's own global is not touched.
  std::string global_name(root);
  global_name += '@';
  global_name += std::to_string(index);
  define(global_name, value);
  // 4. The lineage message.
  std::string message = "Recorded as " + global_name;
  if (from) {
    message += " (from ";
    message += root;
    message += '@';
    message += std::to_string(*from);
    message += ')';
  }
  message += '.';
  return message;
}

VMValue Runtime::build_revisions_result(const AgentJournal& journal, std::string_view symbol) {
  const std::vector<Revision>* revs = journal.revisions(symbol);
  if (revs == nullptr) return VMValue::nil();
  // The maps are held only by the vector under construction: nothing may collect meanwhile.
  GcInhibitScope no_gc(vm_.heap());
  Interner& in = vm_.interner();
  const VMValue k_index = VMValue::keyword(in.intern("index"));
  const VMValue k_name = VMValue::keyword(in.intern("name"));
  const VMValue k_value = VMValue::keyword(in.intern("value"));
  VMVector::Builder items;
  for (const Revision& r : *revs) {
    std::string name(symbol);
    name += '@';
    name += std::to_string(r.index);
    VMMap m;
    m = vm_.map_insert(std::move(m), k_index, VMValue::integer(r.index));
    m = vm_.map_insert(std::move(m), k_name, vm_.alloc_string(name));
    m = vm_.map_insert(std::move(m), k_value, revision_value(r, vm_, serial_));
    items.push_back(VMValue::heap_ref(vm_.intern_map(std::move(m))));
  }
  return VMValue::heap_ref(vm_.intern_seq(SeqData{std::move(items).build(), SeqKind::Vector}));
}

Result<std::vector<AgentEvalResult>, interface::EvalError> Runtime::eval_str_agent(
    std::string_view source, InternKey source_id, AgentJournal& journal) {
  auto forms = read_str_with_source(source, source_id);
  if (forms.is_err()) return Err(interface::EvalError::parse(std::move(forms).error()));
  std::vector<AgentEvalResult> results;
  if (forms.value().empty()) {
    results.push_back(AgentEvalResult{VMValue::nil(), std::nullopt});
    return Ok(std::move(results));
  }
  results.reserve(forms.value().size());
  for (const Value& form : forms.value()) {
    const FormKind kind = classify_form(form);
    if (kind.kind == FormKind::Kind::RevisionsQuery) {
      const VMValue answer = build_revisions_result(journal, kind.name);
      pin(answer);
      results.push_back(AgentEvalResult{answer, std::nullopt});
      continue;
    }
    EvalResult r = eval_expr(form);
    if (r.is_err()) {
      unpin_all();
      return Err(std::move(r).error());
    }
    const VMValue value = r.value();
    // Earlier results stay intact while later forms run and allocate.
    pin(value);
    std::optional<std::string> message;
    switch (kind.kind) {
      case FormKind::Kind::Def:
        message = maybe_record_revision(journal, kind.name, value, std::nullopt);
        break;
      case FormKind::Kind::Updater:
      case FormKind::Kind::ThreadedUpdater:
        message = maybe_record_revision(journal, kind.name, value, journal.latest_index(kind.name));
        break;
      default:
        break;
    }
    results.push_back(AgentEvalResult{value, std::move(message)});
  }
  unpin_all();
  return Ok(std::move(results));
}

}  // namespace tarvolk::vm
