// The Engine: the Python-free facade that the module wraps. It owns one Runtime, turns machine
// results into host values and failures into host errors, installs the default console and
// random handlers, and bridges host-level callables into the machine as host functions and
// host effect handlers, and keeps what agent journals record as host values. Tested by
// tests/cpp/runtime/engine_test.cpp and tests/cpp/runtime/agent_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/memory_budget.h"
#include "core/support/result.h"
#include "core/vm/agent.h"
#include "core/vm/interface.h"
#include "embed/error.h"
#include "embed/value.h"

namespace tarvolk::embed {

// The host record of one agent-mode form.
struct AgentResult {
  Value value;
  std::optional<std::string> lineage_message;
};

// The decoded answer of a host-level effect handler. Both make the value the perform's value.
struct HandlerResult {
  enum class Kind : uint8_t { Resume = 0, Abort = 1 };
  Kind kind = Kind::Resume;
  Value value;

  static HandlerResult resume(Value v) { return {Kind::Resume, std::move(v)}; }
  static HandlerResult abort(Value v) { return {Kind::Abort, std::move(v)}; }
};

// A host-level function: the arguments as host values; a host value or a host error (whose
// display text becomes the text of a run-time value error).
using HostLevelFunction = std::function<Result<Value, Error>(std::span<const Value> args)>;
// A host-level effect handler: the operation's name and the arguments as host values.
using HostLevelHandler =
    std::function<Result<HandlerResult, Error>(std::string_view op, std::span<const Value> args)>;

class Engine {
  struct Idle;

 public:
  // An engine over a new runtime: no standard library, no handlers. Cannot fail.
  static Engine bare();
  // The standard library, then the default console and random handlers.
  static Result<Engine, Error> with_default_handlers();

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  // The receiver of the values that leave the engine (results, and the arguments of the host
  // functions and handlers registered after this call), which refuses a value whose objects
  // would not fit it (Value::from_vm): TooLarge for a result, a callback's failure for an
  // argument. None, the default, takes every value whole.
  void set_receiver(const ReceiverSizes* receiver) { receiver_ = receiver; }

  // Evaluates the text under "<eval>"; the last form's value as a host value.
  Result<Value, Error> eval(std::string_view source);
  // The same under another source name (kept in source positions, never shown in messages).
  Result<Value, Error> eval_with_source(std::string_view source, std::string_view source_name);
  // Converts the value into the machine and binds it as a global. Past the memory budget (or
  // when memory runs out) the conversion fails with the machine's memory-limit error and the
  // name keeps its earlier binding.
  Result<void, vm::VMError> define(std::string_view name, Value value);
  // Registers `func` as a host function bound to `name`.
  void define_fn(std::string_view name, HostLevelFunction func);
  // Installs `handler` for the effect that the global `effect_name` holds, replacing the
  // earlier host handler of that effect; EffectNotFound (nothing installed) otherwise.
  Result<void, Error> register_handler(std::string_view effect_name, HostLevelHandler handler);
  // The id of the effect that the global `name` holds; reads only.
  std::optional<vm::EffectId> effect_id(std::string_view name) const;
  // Agent-mode evaluation under "<agent>": one result per form.
  Result<std::vector<AgentResult>, Error> eval_agent(std::string_view source,
                                                     vm::AgentJournal& journal);
  // Agent-mode evaluation as text: per form the value's display text and, when a revision was
  // recorded, the lineage message, one per line, without a final line feed. The whole text is
  // measured first (in time proportional to the values' distinct collections): `admit`, when
  // given, sees its extent and may refuse it (false), and past the printer's text bound it
  // fails, both with the text-too-large error. Each part built is a unit of the machine's
  // poll, so an interrupt stops it (the machine's interrupted error).
  using TextAdmit = std::function<bool(const TextExtent&)>;
  Result<std::string, Error> eval_agent_text(std::string_view source, vm::AgentJournal& journal,
                                             const TextAdmit& admit = {});

  vm::Runtime& runtime() { return *runtime_; }
  const vm::Runtime& runtime() const { return *runtime_; }

  // One call from the host into this engine, for its life. It offers a collection of the
  // engine's machine to the call's conversions that are about to report the memory limit
  // (memory::ReliefScope), which runs only where the machine may collect
  // (VM::may_collect_now): between evaluations, or in a host function or effect handler that
  // running code reached where it may collect. And it keeps the machine from the limit paths
  // of the thread's other engines: only while no call is open do they collect it (when a call
  // has ended since its last such collection), for the room they lack may be garbage it holds
  // (memory::IdleCollection). Calls nest. The end of the outermost drops the host functions
  // and handlers that the machine retired meanwhile (VM::drop_retired).
  class Call {
   public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

   private:
    friend class Engine;
    explicit Call(Engine& engine);
    memory::ReliefScope relief_;
    Idle& idle_;
  };
  [[nodiscard]] Call enter() { return Call(*this); }

 private:
  // The engine's registration among the thread's idle machines.
  struct Idle {
    explicit Idle(vm::VM& m);
    // The registered collection: the machine's, when no call is open and one has ended since
    // its last collection.
    static bool collect(void* idle);
    vm::VM& machine;
    uint32_t calls = 0;   // calls open (Call)
    bool dirty = false;   // a call ended since the machine was last collected idle
    memory::IdleCollection registration;
  };

  explicit Engine(std::unique_ptr<vm::Runtime> runtime);
  Result<void, Error> install_default_handlers();
  // A result as a host value for `receiver` (none: whole).
  Result<Value, Error> to_host(vm::VMValue value, const ReceiverSizes* receiver) const;
  Result<std::vector<AgentResult>, Error> eval_agent_for(std::string_view source,
                                                         vm::AgentJournal& journal,
                                                         const ReceiverSizes* receiver);

  std::unique_ptr<vm::Runtime> runtime_;  // never null (the machine's address must not move)
  std::unique_ptr<Idle> idle_;            // never null; dropped before the runtime
  const ReceiverSizes* receiver_ = nullptr;  // outlives the engine (set_receiver)
};

// The default handler of the `console` effect: print and println write the first argument's
// readable form (one surrounding pair of double quotes removed) through the shared standard
// output writer, read-line reads a line of standard input ("" at its end). Always resumes.
vm::HostHandler console_handler();
// The default handler of the `random` effect: rand gives a float in [0, 1), rand-int n an
// integer in [0, n) without bias (n must be a positive integer).
vm::HostHandler random_handler();
// The recorder of the journals that engines share: a machine value kept as its host value,
// which any engine can read back (Opaque labels come back as nil and make the value complete()
// no more). Make journals with vm::AgentJournal(record_host_value). Reads the machine only.
std::unique_ptr<const vm::RecordedValue> record_host_value(const vm::VM& machine,
                                                           vm::VMValue value);
// The bridge of a host-level function into a machine host function; arguments too large for
// `receiver`, when given, fail the call with the receiver's callback_refusal as a handler
// error.
vm::HostFunction host_function(HostLevelFunction func, const ReceiverSizes* receiver = nullptr);
// The bridge of a host-level handler into a machine host effect handler; arguments as for
// host_function.
vm::HostHandler host_effect_handler(HostLevelHandler handler,
                                    const ReceiverSizes* receiver = nullptr);

}  // namespace tarvolk::embed
