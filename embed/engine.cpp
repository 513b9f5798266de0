// The Engine: evaluation with host results, the default console and random handlers, and the
// bridges of host-level functions and handlers into the machine.
// Tested by tests/cpp/runtime/engine_test.cpp.
#include "embed/engine.h"

#include <chrono>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/random.h>

#include "absl/container/inlined_vector.h"
#include "core/vm/printer.h"
#include "core/vm/standard_io.h"

namespace tarvolk::embed {

using vm::HandlerAction;
using vm::VMError;
using vm::VMValue;

namespace {

// Arguments of one callback as host values; most calls take a few.
using HostArgs = absl::InlinedVector<Value, 6>;

// The arguments as host values, each sized for `receiver` when given: the failure of the call
// for one too large.
Result<HostArgs, VMError> host_args(const vm::VM& machine, std::span<const VMValue> args,
                                    const ReceiverSizes* receiver) {
  HostArgs out;
  out.reserve(args.size());
  for (const VMValue& a : args) {
    if (receiver == nullptr) {
      out.push_back(Value::from_vm(machine, a));
      continue;
    }
    std::optional<Value> v = Value::from_vm(machine, a, *receiver);
    if (!v) {
      const Error refused(Error::Handler{receiver->callback_refusal()});
      return Err(VMError::value_error(refused.display()));
    }
    out.push_back(std::move(*v));
  }
  return Ok(std::move(out));
}

Error tarvolk_error(vm::interface::EvalError e) { return Error(Error::Tarvolk{std::move(e)}); }

}  // namespace

// =============================================================================================
// Creation
// =============================================================================================

Engine::Engine(std::unique_ptr<vm::Runtime> runtime)
    : runtime_(std::move(runtime)), idle_(std::make_unique<Idle>(runtime_->vm())) {}

Engine Engine::bare() { return Engine(std::make_unique<vm::Runtime>()); }

Result<Engine, Error> Engine::with_default_handlers() {
  auto loaded = vm::Runtime::with_stdlib();
  if (loaded.is_err()) return Err(tarvolk_error(std::move(loaded).error()));
  Engine engine(std::move(loaded).value());
  TVK_TRY(engine.install_default_handlers());
  return Ok(std::move(engine));
}

Result<void, Error> Engine::install_default_handlers() {
  if (!runtime_->register_native_handler_by_name("console", console_handler())) {
    return Err(Error(Error::EffectNotFound{"console"}));
  }
  if (!runtime_->register_native_handler_by_name("random", random_handler())) {
    return Err(Error(Error::EffectNotFound{"random"}));
  }
  return Ok();
}

// =============================================================================================
// Operations
// =============================================================================================

Result<Value, Error> Engine::eval(std::string_view source) {
  const Call call = enter();
  auto r = runtime_->eval_str(source);
  if (r.is_err()) return Err(tarvolk_error(std::move(r).error()));
  return to_host(r.value(), receiver_);
}

Result<Value, Error> Engine::eval_with_source(std::string_view source,
                                              std::string_view source_name) {
  const Call call = enter();
  const InternKey id = runtime_->vm().interner().intern(source_name);
  auto r = runtime_->eval_str_with_source(source, id);
  if (r.is_err()) return Err(tarvolk_error(std::move(r).error()));
  return to_host(r.value(), receiver_);
}

Result<Value, Error> Engine::to_host(VMValue value, const ReceiverSizes* receiver) const {
  if (receiver == nullptr) return Ok(Value::from_vm(runtime_->vm(), value));
  std::optional<Value> host = Value::from_vm(runtime_->vm(), value, *receiver);
  if (!host) return Err(Error(Error::TooLarge{receiver->refusal()}));
  return Ok(std::move(*host));
}

Result<void, VMError> Engine::define(std::string_view name, Value value) {
  const Call call = enter();
  const VMValue v = TVK_TRY(std::move(value).to_vm_within_budget(runtime_->vm()));
  runtime_->define(name, v);
  return Ok();
}

void Engine::define_fn(std::string_view name, HostLevelFunction func) {
  runtime_->define_fn(name, host_function(std::move(func), receiver_));
}

Result<void, Error> Engine::register_handler(std::string_view effect_name,
                                             HostLevelHandler handler) {
  if (!runtime_->register_native_handler_by_name(effect_name,
                                                 host_effect_handler(std::move(handler),
                                                                     receiver_))) {
    return Err(Error(Error::EffectNotFound{std::string(effect_name)}));
  }
  return Ok();
}

std::optional<vm::EffectId> Engine::effect_id(std::string_view name) const {
  return runtime_->get_effect_id(name);
}

Result<std::vector<AgentResult>, Error> Engine::eval_agent(std::string_view source,
                                                           vm::AgentJournal& journal) {
  return eval_agent_for(source, journal, receiver_);
}

Result<std::vector<AgentResult>, Error> Engine::eval_agent_for(std::string_view source,
                                                               vm::AgentJournal& journal,
                                                               const ReceiverSizes* receiver) {
  const Call call = enter();
  const InternKey id = runtime_->vm().interner().intern("<agent>");
  auto r = runtime_->eval_str_agent(source, id, journal);
  if (r.is_err()) return Err(tarvolk_error(std::move(r).error()));
  std::vector<AgentResult> out;
  out.reserve(r.value().size());
  for (vm::AgentEvalResult& res : r.value()) {
    out.push_back(AgentResult{TVK_TRY(to_host(res.value, receiver)),
                              std::move(res.lineage_message)});
  }
  return Ok(std::move(out));
}

Result<std::string, Error> Engine::eval_agent_text(std::string_view source,
                                                   vm::AgentJournal& journal,
                                                   const TextAdmit& admit) {
  // The values are displayed, not handed to the receiver.
  auto results = eval_agent_for(source, journal, nullptr);
  if (results.is_err()) return Err(std::move(results).error());
  auto runtime_error = [](VMError e) {
    return Err(Error(Error::Tarvolk{
        vm::interface::EvalError::runtime(vm::RichVMError{std::move(e), std::nullopt, {}})}));
  };
  // Measured first: a value that holds one collection in many places can display far longer
  // than it is big, and the text is refused before any of it is built.
  TextExtent extent;
  for (const AgentResult& r : results.value()) {
    extent += r.value.display_extent();
    extent += TextExtent{1, 1, 0x7f};  // the line feed
    if (r.lineage_message) {
      extent += text_extent(*r.lineage_message);
      extent += TextExtent{1, 1, 0x7f};
    }
  }
  // Admitted by the caller (the memory budget), then bounded like the machine's printed texts.
  const size_t limit = vm::max_text_size();
  const uint64_t shown = extent.bytes == 0 ? 0 : extent.bytes - 1;  // the last line feed goes
  if ((admit && !admit(extent)) || shown > limit) {
    return runtime_error(vm::text_too_large());
  }
  std::string text;
  text.reserve(extent.bytes);
  vm::VM& machine = runtime_->vm();
  const std::function<bool()> stop = [&machine] { return !machine.poll(); };
  for (const AgentResult& r : results.value()) {
    auto part = r.value.display_within(limit > text.size() ? limit - text.size() : 0, stop);
    if (!part) {
      if (!machine.poll()) return runtime_error(VMError::interrupted());
      return runtime_error(vm::text_too_large());
    }
    text += *part;
    text += '\n';
    if (r.lineage_message) {
      text += *r.lineage_message;
      text += '\n';
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return Ok(std::move(text));
}

// =============================================================================================
// Bridges
// =============================================================================================

namespace {

// The collection offered to conversions (memory::ReliefScope): where the machine may collect
// now (between evaluations, in a host effect handler that running code reached where it may
// collect, in a host function called from such code).
void collect_where_allowed(void* machine) {
  vm::VM& m = *static_cast<vm::VM*>(machine);
  if (m.may_collect_now()) m.heap().collect();
}

}  // namespace

Engine::Call::Call(Engine& engine)
    : relief_(collect_where_allowed, &engine.runtime_->vm()), idle_(*engine.idle_) {
  ++idle_.calls;
}

// The host callables that the machine let go during the outermost call are dropped as it
// ends, on the engine's thread, while the machine runs nothing.
Engine::Call::~Call() {
  if (--idle_.calls == 0) idle_.machine.drop_retired();
  idle_.dirty = true;
}

Engine::Idle::Idle(vm::VM& m) : machine(m), registration(&Idle::collect, this) {}

bool Engine::Idle::collect(void* idle) {
  Idle& self = *static_cast<Idle*>(idle);
  if (self.calls != 0 || !self.dirty || self.machine.heap().gc_inhibit_depth() != 0) return false;
  self.machine.heap().collect();
  self.machine.heap().trim();  // nothing runs on the machine: its objects may move
  self.dirty = false;
  return true;
}

vm::HostFunction host_function(HostLevelFunction func, const ReceiverSizes* receiver) {
  auto shared = std::make_shared<const HostLevelFunction>(std::move(func));
  return [shared, receiver](vm::VM& machine, std::span<const VMValue> args) -> vm::NativeResult {
    const HostArgs host = TVK_TRY(host_args(machine, args, receiver));
    Result<Value, Error> r = (*shared)(std::span<const Value>(host.data(), host.size()));
    if (r.is_err()) return Err(VMError::value_error(r.error().display()));
    return std::move(r).value().to_vm_within_budget(machine);
  };
}

vm::HostHandler host_effect_handler(HostLevelHandler handler, const ReceiverSizes* receiver) {
  auto shared = std::make_shared<const HostLevelHandler>(std::move(handler));
  return [shared, receiver](vm::VM& machine, InternKey op,
                            std::span<const VMValue> args) -> Result<HandlerAction, VMError> {
    const std::string_view op_name = machine.interner().resolve(op);
    const HostArgs host = TVK_TRY(host_args(machine, args, receiver));
    Result<HandlerResult, Error> r =
        (*shared)(op_name, std::span<const Value>(host.data(), host.size()));
    if (r.is_err()) return Err(VMError::value_error(r.error().display()));
    HandlerResult answer = std::move(r).value();
    const VMValue v = TVK_TRY(std::move(answer.value).to_vm_within_budget(machine));
    return Ok(answer.kind == HandlerResult::Kind::Resume ? HandlerAction::resume(v)
                                                         : HandlerAction::abort(v));
  };
}

// =============================================================================================
// Journal values
// =============================================================================================

namespace {

// Whether an Opaque label (a machine object that cannot leave its machine) is anywhere inside.
// Iterative; a collection held in several places is looked at once.
bool holds_label(const Value& root) {
  std::vector<const Value*> todo{&root};
  std::unordered_set<const void*> seen;
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    switch (v.kind()) {
      case Value::Kind::Opaque:
        return true;
      case Value::Kind::List:
      case Value::Kind::Vector:
        if (!seen.insert(&v.items()).second) break;
        for (const Value& item : v.items()) todo.push_back(&item);
        break;
      case Value::Kind::Map:
        if (!seen.insert(&v.entries()).second) break;
        for (const auto& [key, val] : v.entries()) {
          todo.push_back(&key);
          todo.push_back(&val);
        }
        break;
      case Value::Kind::Set:
        if (!seen.insert(&v.members()).second) break;
        for (const Value& member : v.members()) todo.push_back(&member);
        break;
      default:
        break;
    }
  }
  return false;
}

class HostRecordedValue final : public vm::RecordedValue {
 public:
  explicit HostRecordedValue(Value host) : host_(std::move(host)), complete_(!holds_label(host_)) {}
  VMValue to_vm(vm::VM& machine) const override { return Value(host_).to_vm(machine); }
  bool complete() const override { return complete_; }

 private:
  Value host_;     // shared with nothing outside the journal
  bool complete_;  // no Opaque label inside
};

}  // namespace

std::unique_ptr<const vm::RecordedValue> record_host_value(const vm::VM& machine, VMValue value) {
  return std::make_unique<HostRecordedValue>(Value::from_vm(machine, value));
}

// =============================================================================================
// Default handlers
// =============================================================================================

namespace {

// The console's text of a value: its readable form without one surrounding pair of quotes
// (so a string prints raw, its escapes kept).
std::string console_text(const vm::VM& machine, VMValue v) {
  std::string text = vm::value_to_pr_string(machine, v);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// xoshiro256**, one per thread, seeded from the operating system.
class Rng {
 public:
  Rng() {
    uint64_t seed[4] = {};
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(seed);
    while (got < sizeof seed) {
      ssize_t n = getrandom(bytes + got, sizeof seed - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Without the system's randomness (never expected) the clock and the state's address keep
    // the state non-zero and distinct per thread.
    if (got < sizeof seed) {
      seed[0] ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
      seed[1] ^= static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    for (int i = 0; i < 4; ++i) s_[i] = splitmix(seed[i] + static_cast<uint64_t>(i));
  }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n) for n >= 1: draws below the largest multiple of n are kept.
  uint64_t below(uint64_t n) {
    const uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      const uint64_t r = next();
      if (r >= threshold) return r % n;
    }
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  uint64_t s_[4];
};

Rng& thread_rng() {
  thread_local Rng rng;
  return rng;
}

}  // namespace

vm::HostHandler console_handler() {
  return [](vm::VM& machine, InternKey op,
            std::span<const VMValue> args) -> Result<HandlerAction, VMError> {
    const std::string_view name = machine.interner().resolve(op);
    if (name == "print") {
      if (!args.empty()) vm::stdio::write_stdout(console_text(machine, args[0]));
      return Ok(HandlerAction::resume(VMValue::nil()));
    }
    if (name == "println") {
      std::string text = args.empty() ? std::string() : console_text(machine, args[0]);
      text += '\n';
      vm::stdio::write_stdout(text);
      return Ok(HandlerAction::resume(VMValue::nil()));
    }
    if (name == "read-line") {
      std::string line = vm::stdio::read_stdin_line().value_or(std::string());
      return Ok(HandlerAction::resume(machine.alloc_string(line)));
    }
    return Ok(HandlerAction::resume(VMValue::nil()));
  };
}

vm::HostHandler random_handler() {
  return [](vm::VM& machine, InternKey op,
            std::span<const VMValue> args) -> Result<HandlerAction, VMError> {
    const std::string_view name = machine.interner().resolve(op);
    if (name == "rand") {
      const double f = static_cast<double>(thread_rng().next() >> 11) * 0x1.0p-53;
      return Ok(HandlerAction::resume(VMValue::floating(f)));
    }
    if (name == "rand-int") {
      if (args.empty() || !args[0].is_int()) {
        return Err(VMError::type_error("rand-int expects an integer argument"));
      }
      const int64_t n = args[0].int_value();
      if (n < 1) return Err(VMError::value_error("rand-int expects a positive integer"));
      const auto r = static_cast<int64_t>(thread_rng().below(static_cast<uint64_t>(n)));
      return Ok(HandlerAction::resume(VMValue::integer(r)));
    }
    return Ok(HandlerAction::resume(VMValue::nil()));
  };
}

}  // namespace tarvolk::embed
