// The bytecode compiler: Compiler (one per top-level form), FunctionBuilder, scopes and locals,
// the constant pool, instruction emission and jump patching, symbol resolution, CompileError.
// The core lives in compiler.cpp; each other file of this directory compiles one group of
// forms and says which in its opening lines.
// Tested by tests/cpp/compiler/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/span.h"
#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/support/result.h"
#include "core/value.h"
#include "core/vm/compilation_unit.h"
#include "core/vm/heap.h"
#include "core/vm/opcode.h"
#include "core/vm/prototype.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

class VM;

// ---------------------------------------------------------------------------------------------
// CompileError
// ---------------------------------------------------------------------------------------------

enum class CompileErrorKind : uint8_t {
#define TVK_COMPILE_ERROR(name, text) name,
#include "core/vm/compiler/compile_error.def"
#undef TVK_COMPILE_ERROR
};

// The display text of a kind, with "{}" where the payload goes.
std::string_view compile_error_template(CompileErrorKind kind);

// A compile failure. Its display text is its kind's text with the payload in place of "{}";
// span, hint and related spans are carried for the caller and never shown.
//
// The record is boxed: a CompileError is one pointer, so the Result that every compile
// function returns stays small and the recursive compile functions keep small frames (deep
// forms must not exhaust the C++ stack). Errors are rare; the allocation is off the hot path.
class CompileError {
 public:
  // Out of line and cold, like every builder below: building an error stays off the frames
  // of the recursive compile functions.
  [[gnu::cold]] explicit CompileError(CompileErrorKind kind, std::string payload = {});
  // The common case: InvalidSyntax with a fixed lower-case message naming the form.
  [[gnu::cold]] static CompileError invalid_syntax(std::string message);
  CompileError(const CompileError& o);
  CompileError& operator=(const CompileError& o);
  CompileError(CompileError&&) noexcept = default;
  CompileError& operator=(CompileError&&) noexcept = default;
  ~CompileError();

  // Builders. with_span leaves the error unchanged when given no span.
  [[gnu::cold]] CompileError&& with_span(const std::optional<span::Span>& s) &&;
  [[gnu::cold]] CompileError&& with_hint(Hint h) &&;
  // Appends one related span.
  [[gnu::cold]] CompileError&& with_related(RelatedSpan r) &&;

  CompileErrorKind kind() const { return d_->kind; }
  // The message, name or type name of the kinds that have one; empty otherwise.
  const std::string& payload() const { return d_->payload; }
  const std::optional<span::Span>& span() const { return d_->span; }
  const std::optional<Hint>& hint() const { return d_->hint; }
  const std::vector<RelatedSpan>& related() const { return d_->related; }

  // "invalid syntax: if requires a test expression". Allocates.
  std::string display() const;

 private:
  struct Data {
    CompileErrorKind kind = CompileErrorKind::InvalidSyntax;
    std::string payload;
    std::optional<span::Span> span;
    std::optional<Hint> hint;
    std::vector<RelatedSpan> related;
  };
  std::unique_ptr<Data> d_;  // never null (a moved-from error is only destroyed or assigned)
};

template <class T>
using CompileResult = Result<T, CompileError>;
using CompileStatus = Result<void, CompileError>;

// ---------------------------------------------------------------------------------------------
// Function-building state
// ---------------------------------------------------------------------------------------------

namespace compiler {
// One declared local.
struct Local {
  InternKey name;
  uint8_t slot = 0;
  uint32_t depth = 0;     // number of open scopes when it was declared
  bool captured = false;  // set when an inner function captures it
  std::optional<span::Span> span;
};
}  // namespace compiler

// An open lexical scope. Ending it forgets its names but never frees their slots.
struct Scope {
  std::vector<compiler::Local> locals;
  uint32_t depth = 0;  // number of scopes open before it
};

// One recur target.
struct LoopInfo {
  uint32_t start_ip = 0;    // first instruction of the loop body
  uint8_t local_count = 0;  // first slot of the rebound variables
  uint8_t param_count = 0;  // values a recur must supply
  // Where recur puts value i: a loop binding is Bind of its own slot (an init may declare
  // locals of its own, so the slots need not be consecutive); a clause parameter is the
  // clause's compiled pattern, which recur destructures again into the same slots.
  std::vector<CompiledPattern> targets;
};

// What a symbol names: a local slot, an upvalue of the current function, or a global.
struct Resolution {
  enum class Kind : uint8_t { Local, Upvalue, Global };
  Kind kind = Kind::Global;
  uint8_t index = 0;  // Local: slot; Upvalue: upvalue index
  InternKey name;     // Global: the name

  static Resolution local(uint8_t slot) { return {Kind::Local, slot, {}}; }
  static Resolution upvalue(uint8_t idx) { return {Kind::Upvalue, idx, {}}; }
  static Resolution global(InternKey name) { return {Kind::Global, 0, name}; }
};

// One compiled clause of a multi-clause function or of `match`, before the clauses' captured
// variables are merged.
struct ClauseCompile {
  Prototype proto;
  std::optional<Prototype> guard_proto;
  std::vector<CompiledPattern> patterns;
  uint8_t arity = 0;
  bool is_variadic = false;
  std::vector<UpvalueDesc> upvalues;
  std::vector<UpvalueDesc> guard_upvalues;

  // Rewrites the body's and the guard's upvalue operands onto the function's merged capture
  // list (captures.cpp).
  CompileStatus remap_upvalues(const std::vector<UpvalueDesc>& union_upvalues);
};

// The emission state of one function being compiled.
struct FunctionBuilder {
  std::optional<InternKey> name;  // function name for the prototype
  uint8_t arity = 0;              // fixed parameters
  bool is_variadic = false;
  std::vector<uint32_t> code;      // instruction words emitted so far
  std::vector<VMValue> constants;  // the constant pool, by index
  // VMValue -> its index in `constants`, for pools longer than kScannedConstants (a shorter
  // pool is searched by a scan, and a form with a few constants makes no table). Empty, or
  // every constant of the pool (add_constant makes it from the whole pool when it is behind).
  // Equality is that of VMValue (floats by bit pattern, heap references by key).
  FastHashMap<VMValue, uint32_t, VMValueHash, VMValueEq> constant_index;
  static constexpr size_t kScannedConstants = 8;
  // Words reserved for the code at the start: most functions fit, so the code vector is
  // allocated once instead of growing through 1, 2, 4, 8 words.
  static constexpr size_t kInitialCodeWords = 16;
  // (index of the instruction the span belongs to, span), in emission order.
  std::vector<std::pair<uint32_t, prototype::Span>> spans;
  std::vector<UpvalueDesc> upvalues;  // capture descriptors in capture order
  std::vector<uint32_t> children;     // the unit's prototypes MakeClosure names, by operand
  std::vector<Scope> scopes;          // open scopes, innermost last
  uint32_t local_count = 0;           // next free slot; only grows; at most kMaxLocals
  std::vector<LoopInfo> loops;        // recur targets
  bool in_tail_position = true;
  // Whether tail position is also the function's own tail. False inside the body of a `loop`
  // whose value the function does not return: `recur` is accepted there (in_tail_position),
  // but a `match` must not end in TailCall.
  bool tail_ends_function = true;

  FunctionBuilder(std::optional<InternKey> fn_name, uint8_t fn_arity)
      : name(fn_name), arity(fn_arity) {
    code.reserve(kInitialCodeWords);
  }
};

// ---------------------------------------------------------------------------------------------
// Compiler
// ---------------------------------------------------------------------------------------------

// Turns one top-level source form into prototypes. One Compiler exists per top-level form; it
// holds the machine exclusively for its life (the interner is the machine's, so keys in the
// emitted constants are valid there without relocation).
//
// Global slots: a name that `def` (or `defn`, `defdata`) defines for the first time gets a slot
// reserved in the machine at once (VM::reserve_global_slot), unbound until the definition runs.
// Reads compile to GetGlobalSlot only for names that have a slot, so the slot in the code is
// always the name's own: a definition that never runs leaves its slot unbound (reading it
// fails with UndefinedGlobal), and no read ever sees another global's value.
class Compiler {
 public:
  // Width limits of the instruction format and the prototype record.
  // 256 when the prototype's local count can hold 256 (slots 0-255), else its maximum.
  static constexpr uint32_t kMaxLocals =
      static_cast<uint64_t>(std::numeric_limits<decltype(Prototype::locals)>::max()) + 1 > 256
          ? 256
          : std::numeric_limits<decltype(Prototype::locals)>::max();
  static constexpr uint32_t kMaxUpvalues = 255;     // 8-bit index, count and C operand
  static constexpr uint32_t kMaxConstants = 65536;  // 16-bit constant operand
  static constexpr uint32_t kMaxArgs = 255;         // 8-bit argument count
  static constexpr uint32_t kMaxElements = 65535;   // 16-bit element count of Make*
  // Nesting of recursive compilation (forms within forms, macro expansions included). With
  // the stack check of NestingScope it bounds the C++ stack the compiler uses whatever the
  // input.
  static constexpr uint32_t kMaxNesting = 1000;
  // Stack left unused below the deepest compile function: room for what a form compiler calls
  // without recursing (macro expansion runs the machine).
  static constexpr size_t kStackReserve = 512 * 1024;

  // The only constructor: name tables from the machine, an empty heap, no builders.
  static Compiler with_vm(VM& vm);

  Compiler(Compiler&&) = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // The macros are the machine's (VM::macros): defmacro defines them there at once and every
  // later form sees them. A caller that must drop a failed form's definitions opens a
  // MacroTable::Edit around compile (the runtime does).

  // A number for a generated symbol (the machine's counter).
  uint64_t next_gensym();

  // Compiles `form` into a zero-argument prototype and returns its number within the unit.
  // May allocate in the compiler's heap and reserve global slots in the machine.
  CompileResult<uint32_t> compile(const Value& form);

  // Hands over the prototypes, the heap of constants and the documentation entries.
  CompilationUnit finish() &&;

  // ---- Read access (tests, later form compilers) ---------------------------------------------
  const std::vector<Prototype>& prototypes() const { return prototypes_; }
  const Heap& heap() const { return heap_; }
  const DocTable& docs() const { return docs_; }
  VM& vm() { return *vm_; }

  // =============================================================================================
  // The machinery every form compiler uses (compiler.cpp)
  // =============================================================================================

  // One level of recursive compilation, for its lifetime. Every compile function that recurses
  // opens one and fails with error(at) when exceeded(): past kMaxNesting levels, or when the
  // thread's stack runs low (frames are larger in instrumented builds; and whatever called the
  // compiler may have used most of the stack already, as evaluations nested through host
  // functions do).
  class NestingScope {
   public:
    explicit NestingScope(Compiler& c) : c_(c) { ++c_.nesting_; }
    ~NestingScope() { --c_.nesting_; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    bool exceeded() const {
      return c_.nesting_ > kMaxNesting ||
             reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < c_.stack_floor_;
    }
    // What exceeded() found, at the span of `at`: the nesting past kMaxNesting levels
    // (nested_too_deeply), else the stack.
    [[gnu::cold, gnu::noinline]] CompileError error(const Value& at) const;

   private:
    Compiler& c_;
  };
  // "expression nested too deeply (max 1000 levels)" at the span of `at`.
  [[gnu::cold, gnu::noinline]] static CompileError nested_too_deeply(const Value& at);

  FunctionBuilder& current_fn() {
    TVK_ASSERT(!functions_.empty());  // "no function context"
    return functions_.back();
  }
  const FunctionBuilder& current_fn() const {
    TVK_ASSERT(!functions_.empty());
    return functions_.back();
  }
  // Pushes a new builder (in tail position, no scope, no locals).
  void push_function(std::optional<InternKey> name, uint8_t arity) {
    functions_.emplace_back(name, arity);
  }
  // Removes the current builder and builds its prototype. The caller appends it to
  // prototypes() itself (add_finished_prototype) and uses its position as its number.
  Prototype finish_function();
  // Appends a finished prototype; returns its number within the unit.
  uint32_t add_finished_prototype(Prototype proto);

  bool in_tail_position() const { return current_fn().in_tail_position; }
  void set_tail_position(bool tail) { current_fn().in_tail_position = tail; }

  // ---- Emission ----
  // One word: op | a << 8 | b << 16 | c << 24.
  void emit(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
    current_fn().code.push_back(opcode::encode(op, a, b, c));
  }
  // One word with the 16-bit operand X and operand C.
  void emit_x(OpCode op, uint16_t x, uint8_t c = 0) {
    current_fn().code.push_back(opcode::encode_x(op, x, c));
  }
  void emit_const(uint16_t index) { emit_x(OpCode::Const, index); }
  // MakeClosure over unit prototype `proto` with `upvalues` captured values on the stack; the
  // operand is the prototype's place among the current function's children. Fails past 65536
  // of them.
  CompileStatus emit_make_closure(uint32_t proto, uint8_t upvalues);
  // Adds `v` to the pool and emits Const of it.
  CompileStatus emit_constant(VMValue v);
  // A jump with a zero offset, to be patched; returns its instruction index.
  uint32_t emit_jump(OpCode op) {
    emit_x(op, 0);
    return static_cast<uint32_t>(current_fn().code.size() - 1);
  }
  // Points the jump at `index` to the next instruction to be emitted. Fails when the distance
  // does not fit the signed 16-bit offset.
  CompileStatus patch_jump(uint32_t index);
  // Emits `op` jumping back to instruction `target` (already emitted). Fails when the distance
  // does not fit the signed 16-bit offset.
  CompileStatus emit_jump_back(OpCode op, uint32_t target);
  // Attaches `span` (when given) to the next instruction emitted.
  void record_span(const std::optional<span::Span>& span);
  // Instructions emitted so far in the current function.
  uint32_t code_len() const { return static_cast<uint32_t>(current_fn().code.size()); }

  // ---- Constants ----
  // The index of `v` in the current pool, appending it when absent. TooManyConstants past
  // 65536 entries.
  CompileResult<uint16_t> add_constant(VMValue v);
  // A new heap string holding `text` in the compiler's heap (fresh for every call).
  VMValue string_constant(std::string_view text);

  // ---- Scopes and locals ----
  void begin_scope();
  void end_scope();
  // The next slot, recorded under `name` in the innermost scope when one is open.
  // TooManyLocals past kMaxLocals.
  CompileResult<uint8_t> declare_local(InternKey name) {
    return declare_local_with_span(name, std::nullopt);
  }
  CompileResult<uint8_t> declare_local_with_span(InternKey name,
                                                 const std::optional<span::Span>& span);
  // Whether a scope of the current function holds a local of that name.
  bool is_local(InternKey name) const;
  // Local of the current function, upvalue (captured through every function in between), or
  // global. Fails only when a function would capture more than kMaxUpvalues variables.
  CompileResult<Resolution> resolve_symbol(InternKey name);

  // ---- Names ----
  InternKey intern(std::string_view text);
  // The text of a symbol or keyword as one interned name: "ns/name", or the name alone.
  template <ValueKind K>
  InternKey intern_full_name(const detail::NameRef<K>& n) {
    if (!n.has_ns()) return intern(n.name());
    return intern(n.to_string());
  }

  // ---- Globals ----
  // The slot of a global name: defined in the machine, or reserved by a definition compiled
  // earlier. None for a name without a slot.
  std::optional<uint32_t> global_slot(InternKey name) const;
  // Gives `name` a slot when it has none (def, defn, defdata).
  void predict_global_slot(InternKey name);
  // The position of a built-in native in the static native table, by name.
  std::optional<uint16_t> native_position(std::string_view name) const;
  struct VariantCtor {
    TypeId type_id = 0;
    uint8_t variant_idx = 0;
    size_t field_count = 0;
  };
  // The constructor a variant name stands for: the latest registered type with a variant of
  // that name (defdata registers its type while its form compiles). Reads the machine's
  // registry, so nothing proportional to the number of types is copied per form.
  std::optional<VariantCtor> find_variant_constructor(InternKey name) const;
  DocTable& docs_mut() { return docs_; }
  Heap& heap_mut() { return heap_; }
  std::vector<Prototype>& prototypes_mut() { return prototypes_; }

  // =============================================================================================
  // Expressions (expressions.cpp)
  // =============================================================================================

  // Emits code that pushes the value of `expr`. Bounded nesting (kMaxNesting).
  CompileStatus compile_expr(const Value& expr);
  // A non-empty list: special form, macro call, or call (effect operation, operator, native,
  // general).
  CompileStatus compile_list_with_span(const List& list, const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_symbol_with_span(const Symbol& sym,
                                                           const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_vector(const ValueVector& items,
                                                 const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_map(const ValueMap& entries,
                                              const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_set(const ValueSet& members,
                                              const std::optional<span::Span>& span);
  // The body of the three above: the parts, then `op` with their count.
  template <typename Parts>
  CompileStatus compile_collection(OpCode op, const Parts& parts, const char* too_large,
                                   const std::optional<span::Span>& span);
  CompileStatus compile_call_with_span(const List& list, const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_effect_op_call(const Symbol& head, const List& list,
                                                         const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_operator_call(OpCode op, bool unary, const List& list,
                                                        const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_native_call(uint16_t position, const List& list,
                                                      const std::optional<span::Span>& span);
  [[gnu::noinline]] CompileStatus compile_general_call(const List& list,
                                                       const std::optional<span::Span>& span);

  // =============================================================================================
  // Special forms (special_forms.cpp)
  // =============================================================================================

  // The forms of a body: nil for none, otherwise each with Pop between, the last one keeping
  // the tail flag.
  CompileStatus compile_do(const List& forms);
  CompileStatus compile_do(std::span<const Value> forms);
  CompileStatus compile_if(const List& list);
  CompileStatus compile_let(const List& list);
  CompileStatus compile_def(const List& list);
  CompileStatus compile_and(const List& list);
  CompileStatus compile_or(const List& list);
  CompileStatus compile_assert_with_span(const List& list, const std::optional<span::Span>& span);

  // =============================================================================================
  // Quote and constants (quote.cpp)
  // =============================================================================================

  // A source value as a constant: scalars as they are, strings and regular expressions as
  // fresh heap objects, lists, vectors, maps and sets hash-consed in the compiler's heap.
  CompileResult<VMValue> value_to_constant(const Value& value);
  CompileStatus compile_quote(const List& list);

  // =============================================================================================
  // Forms built elsewhere (functions.cpp, loops.cpp, patterns.cpp, effects.cpp, macros.cpp,
  // syntax_quote.cpp, datatypes.cpp)
  // =============================================================================================

  CompileStatus compile_fn_expr(const List& list);
  CompileStatus compile_defn(const List& list);
  CompileStatus compile_loop(const List& list);
  CompileStatus compile_recur(const List& list);
  CompileStatus compile_match(const List& list);
  CompileStatus compile_defmacro(const List& list);
  CompileStatus compile_macroexpand(const List& list, const std::optional<span::Span>& call_span,
                                    bool recursive);
  CompileResult<Value> expand_macro(InternKey name, const List& args,
                                    const std::optional<span::Span>& span);
  CompileStatus compile_syntax_quote(const List& list);
  CompileStatus compile_effect(const List& list);
  CompileStatus compile_perform(const List& list);
  CompileStatus compile_with_handler(const List& list);
  CompileStatus compile_defdata(const List& list);
  // Effects (effects.cpp): the `:handle` shape of with-handler, and one clause function (its
  // closure is left on the stack).
  CompileStatus compile_with_handler_full(const List& list);
  CompileStatus compile_handler_fn_with_patterns(const std::vector<Value>& params,
                                                 const std::vector<Value>& body);
  // Macros (macros.cpp). The expansion loop of macroexpand / macroexpand-1 (bounded).
  CompileResult<Value> do_macroexpand(Value form, const std::optional<span::Span>& span,
                                      bool recursive);
  // A machine value (a macro's result) as a source value; closures, continuations, atoms,
  // optics, effects and variant instances are refused. Bounded nesting.
  CompileResult<Value> vmvalue_to_value(VMValue value);
  // Destructures the value on top of the stack into locals (consumes it).
  CompileStatus compile_pattern_binding(const Value& pattern);

  // =============================================================================================
  // Functions, loops, run-time patterns and destructuring (functions.cpp, loops.cpp,
  // patterns.cpp, destructure.cpp, captures.cpp)
  // =============================================================================================

  // (name, span) of every name one clause's patterns bind, in slot order.
  using Bindings = std::vector<std::pair<InternKey, std::optional<span::Span>>>;
  struct ParsedParams {
    std::vector<Value> params;   // fixed parameters in order
    std::optional<Value> rest;   // the pattern after &
    std::optional<Value> guard;  // the expression after :when
  };
  CompileResult<ParsedParams> parse_params_with_guard(const Value& params_vector);
  // One clause (parameter vector first, then the body); pushes and finishes its builders.
  CompileResult<ClauseCompile> compile_fn_clause(std::optional<InternKey> name,
                                                 const List& clause);
  // A source pattern as a run-time pattern; declares the locals of the names it binds.
  CompileResult<CompiledPattern> compile_pattern(const Value& pattern, Bindings& bindings);
  CompileResult<CompiledPattern> compile_sequential_pattern(const ValueVector& elements,
                                                            Bindings& bindings);
  CompileResult<CompiledPattern> compile_associative_pattern(const ValueMap& entries,
                                                             Bindings& bindings);
  // As compile_pattern, with the `match` wording for list patterns.
  CompileResult<CompiledPattern> compile_match_pattern(const Value& pattern, Bindings& bindings);
  // The names of a :keys / :strs / :syms vector.
  CompileResult<std::vector<std::string>> extract_symbol_names(const Value& value);
  // The (key, default) entries of an :or map.
  CompileResult<std::vector<std::pair<Value, Value>>> extract_defaults(const Value& value);
  // Destructuring by straight-line code (let bindings, handler parameters).
  CompileStatus compile_vector_binding(const ValueVector& elements,
                                       const std::optional<span::Span>& span);
  CompileStatus compile_map_binding(const ValueMap& entries,
                                    const std::optional<span::Span>& span);
  CompileStatus compile_variant_destructure(const VariantCtor& ctor, std::span<const Value> fields,
                                            const std::optional<span::Span>& span);
  // Binds the values on top of the stack to the parameters of a clause whose patterns test
  // what they are given, as entering the clause binds them (recur into such a clause).
  CompileStatus compile_clause_rebinding(const LoopInfo& target,
                                         const std::optional<span::Span>& span);
  // The closure of finished clauses, for a `fn` or a `match` (captures.cpp): merges their
  // captured variables, appends their prototypes, and emits into the current builder the
  // capture code and MakeClosure (a single plain clause, when `plain_allowed`) or
  // MakeMultiClosure over a closure-template constant.
  CompileStatus emit_closure(std::vector<ClauseCompile> clauses, bool plain_allowed);

 private:
  explicit Compiler(VM& vm);

  using FormHandler = CompileStatus (*)(Compiler& c, const List& list,
                                        const std::optional<span::Span>& span);
  // The special form named `name`, or nullptr.
  static FormHandler find_special_form(std::string_view name);

  [[gnu::noinline]] CompileStatus compile_literal(const Value& expr);
  [[gnu::noinline]] CompileStatus compile_call_parts(const List& list,
                                                     const std::optional<span::Span>& span);
  CompileResult<Resolution> resolve_in(size_t fn_index, InternKey name);
  CompileResult<uint8_t> add_upvalue(FunctionBuilder& fb, UpvalueDesc desc);
  // Compiles every element of `args` in order.
  CompileStatus compile_args(const List& args);

  VM* vm_;                                  // the machine, held exclusively
  Interner* interner_;                      // the machine's interner
  Heap heap_;                               // heap-backed constants of the unit
  std::vector<FunctionBuilder> functions_;  // the builder stack; the last is current
  std::vector<Prototype> prototypes_;       // finished functions, numbered by position
  DocTable docs_;
  uint32_t nesting_ = 0;       // open NestingScopes
  uintptr_t stack_floor_ = 0;  // lowest frame address compile functions may reach
};

}  // namespace tarvolk::vm
