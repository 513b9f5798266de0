// Closures over finished clauses: the captured variables of a function's clauses (and of a
// `match`'s clauses) merged into one list, every clause prototype rewritten onto it, the
// clause list numbered and appended, and the capture and closure-creation code.
// The only place where the compiler rewrites instructions of a finished prototype.
// Tested by tests/cpp/compiler/functions_test.cpp and patterns_test.cpp.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"

namespace tarvolk::vm {

namespace {

CompileError too_many_upvalues() { return CompileError::invalid_syntax("too many upvalues"); }

// For each descriptor of a clause's own list, its position in the merged list.
CompileResult<std::vector<uint8_t>> build_upvalue_map(const std::vector<UpvalueDesc>& own,
                                                      const std::vector<UpvalueDesc>& merged) {
  std::vector<uint8_t> positions;
  positions.reserve(own.size());
  for (const UpvalueDesc& d : own) {
    size_t at = 0;
    while (at < merged.size() && !(merged[at] == d)) ++at;
    if (at == merged.size()) {
      return Err(CompileError::invalid_syntax("missing upvalue in union map"));
    }
    if (at > Compiler::kMaxUpvalues - 1) return Err(too_many_upvalues());
    positions.push_back(static_cast<uint8_t>(at));
  }
  return Ok(std::move(positions));
}

// Rewrites the A operand of every GetUpvalue / SetUpvalue word through `positions`; the
// prototype then reports the merged list as its own.
CompileStatus remap_proto_upvalues(Prototype& proto, const std::vector<uint8_t>& positions,
                                   const std::vector<UpvalueDesc>& merged) {
  constexpr uint8_t kGet = static_cast<uint8_t>(OpCode::GetUpvalue);
  constexpr uint8_t kSet = static_cast<uint8_t>(OpCode::SetUpvalue);
  for (uint32_t& word : proto.code) {
    const uint8_t op = opcode::op_byte(word);
    if (op != kGet && op != kSet) continue;
    const uint8_t a = opcode::arg_a(word);
    if (a >= positions.size()) {
      return Err(CompileError::invalid_syntax("upvalue index out of range"));
    }
    word = opcode::encode(op, positions[a], opcode::arg_b(word), opcode::arg_c(word));
  }
  if (merged.size() > Compiler::kMaxUpvalues) return Err(too_many_upvalues());
  proto.upvalues = static_cast<uint8_t>(merged.size());
  proto.upvalue_desc = merged;
  return Ok();
}

void append_unique(std::vector<UpvalueDesc>& merged, const std::vector<UpvalueDesc>& own) {
  for (const UpvalueDesc& d : own) {
    bool present = false;
    for (const UpvalueDesc& m : merged) present = present || m == d;
    if (!present) merged.push_back(d);
  }
}

// A single clause without guard or rest parameter whose parameter i is Bind of slot i: its
// arguments are its locals where they lie, so the machine needs no clause data.
bool is_plain(const std::vector<ClauseCompile>& clauses) {
  if (clauses.size() != 1) return false;
  const ClauseCompile& c = clauses[0];
  if (c.guard_proto || c.is_variadic) return false;
  for (size_t i = 0; i < c.patterns.size(); ++i) {
    if (c.patterns[i].kind != CompiledPattern::Kind::Bind || c.patterns[i].slot != i) {
      return false;
    }
  }
  return true;
}

}  // namespace

CompileStatus ClauseCompile::remap_upvalues(const std::vector<UpvalueDesc>& union_upvalues) {
  std::vector<uint8_t> body = TVK_TRY(build_upvalue_map(upvalues, union_upvalues));
  TVK_TRY(remap_proto_upvalues(proto, body, union_upvalues));
  if (guard_proto) {
    std::vector<uint8_t> guard = TVK_TRY(build_upvalue_map(guard_upvalues, union_upvalues));
    TVK_TRY(remap_proto_upvalues(*guard_proto, guard, union_upvalues));
  }
  return Ok();
}

// In the enclosing (current) builder, for a merged list u0 .. un-1:
//     GetLocal s | GetUpvalue i      (one per entry, in order: entry 0 becomes upvalue 0)
//     ...
//     MakeClosure c n                 (plain: c = the clause's prototype among the children)
//   | MakeMultiClosure k n            (k = constant: ClosureTemplate of the clause list)
// Clause prototypes are numbered from the current end of the unit's list: body, then guard,
// then the next clause.
CompileStatus Compiler::emit_closure(std::vector<ClauseCompile> clauses, bool plain_allowed) {
  std::vector<UpvalueDesc> merged;
  for (const ClauseCompile& c : clauses) {
    append_unique(merged, c.upvalues);
    append_unique(merged, c.guard_upvalues);
  }
  // 256 entries would fit the positions but not the 8-bit count and C operand.
  if (merged.size() > kMaxUpvalues) return Err(too_many_upvalues());
  for (ClauseCompile& c : clauses) TVK_TRY(c.remap_upvalues(merged));

  const bool plain = plain_allowed && is_plain(clauses);
  size_t next = prototypes_mut().size();
  std::vector<ClauseInfo> infos;
  infos.reserve(clauses.size());
  for (const ClauseCompile& c : clauses) {
    ClauseInfo info;
    info.proto_idx = static_cast<uint32_t>(next++);
    info.arity = c.arity;
    info.is_variadic = c.is_variadic;
    if (!plain) info.patterns = c.patterns;
    if (c.guard_proto) info.guard_proto_idx = static_cast<uint32_t>(next++);
    infos.push_back(std::move(info));
  }
  for (ClauseCompile& c : clauses) {
    add_finished_prototype(std::move(c.proto));
    if (c.guard_proto) add_finished_prototype(std::move(*c.guard_proto));
  }

  for (const UpvalueDesc& d : merged) {
    emit(d.kind == UpvalueDesc::Kind::Local ? OpCode::GetLocal : OpCode::GetUpvalue, d.index);
  }
  const uint8_t count = static_cast<uint8_t>(merged.size());
  if (plain) return emit_make_closure(infos[0].proto_idx, count);
  ClosureTemplate tmpl;
  tmpl.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::move(infos));
  const HeapKey key = heap_mut().insert_constant(HeapObject(std::move(tmpl)));
  const uint16_t k = TVK_TRY(add_constant(VMValue::heap_ref(key)));
  emit_x(OpCode::MakeMultiClosure, k, count);
  return Ok();
}

}  // namespace tarvolk::vm
