// Machine errors at the interpreter's edge: re-raising the nine catchable kinds as the exn
// effect with the map {:type <kind keyword> :message <display text>}, and RichVMError with the
// span of the failing instruction and the stack trace.
// Tested by tests/cpp/interp/error_test.cpp.
#include <string>
#include <utility>

#include "core/vm/vm.h"

namespace tarvolk::vm {

Result<void, VMError> VM::try_raise_error(VMError error) {
  // A failed handler installation in the innermost frame, just now: a resumption goes on
  // after the whole with-handler form (its value is the resumption's).
  std::optional<uint32_t> install_ip;
  if (failed_install_ && failed_install_->frames == frames_.size() && !frames_.empty() &&
      frames_.back().proto_idx == failed_install_->proto_idx &&
      frames_.back().ip == failed_install_->ip) {
    install_ip = failed_install_->ip;
    frames_.back().ip = failed_install_->resume_ip;
  }
  failed_install_.reset();
  Result<void, VMError> r = offer_error(std::move(error));
  if (!r && install_ip) frames_.back().ip = *install_ip;  // reported where it failed
  return r;
}

bool VM::offered_to_handlers(const VMError& error) const {
  if (type_error_floor_ == 0 || error.kind != VMErrorKind::TypeError) return true;
  // The handler that would take it (handle_effect's choice) must be one that the callback's
  // code installed; past them, not even a host handler is asked.
  for (size_t i = handlers_.size(); i > 0; --i) {
    const Handler& h = handlers_[i - 1];
    if (h.effect_id != kExnEffectId || h.masked) continue;
    return h.prompt_frame > type_error_floor_;
  }
  return false;
}

Result<void, VMError> VM::offer_error(VMError error) {
  if (!error.is_catchable() || unwind_) return Err(std::move(error));
  if (!offered_to_handlers(error)) [[unlikely]] return Err(std::move(error));
  const InternKey type_k = interner_.intern("type");
  const InternKey message_k = interner_.intern("message");
  const InternKey kind_k = interner_.intern(error.error_type());
  const InternKey raise_k = interner_.intern("raise");
  // The message string is a collection point of its own; then the map, whose collection point
  // keeps the string (which only the map under construction refers to).
  const VMValue message = alloc_string(error.display());
  collection_point([&](std::vector<HeapKey>& out) { out.push_back(message.heap_key()); });
  VMMap map;
  map = std::move(map).insert(VMValue::keyword(type_k), VMValue::keyword(kind_k));
  map = std::move(map).insert(VMValue::keyword(message_k), message);
  const HeapKey map_key = heap_.alloc_no_gc(std::move(map));
  auto handled = handle_effect(kExnEffectId, raise_k, {VMValue::heap_ref(map_key)});
  if (handled) return Ok();
  // Whatever went wrong while offering it, the original error is the one to report.
  return Err(std::move(error));
}

std::optional<prototype::Span> VM::current_span() const {
  if (frames_.empty()) return std::nullopt;
  const CallFrame& f = frames_.back();
  if (!prototypes_.contains(f.proto_idx)) return std::nullopt;
  return prototypes_[f.proto_idx].span_for_ip(f.ip > 0 ? f.ip - 1 : 0);
}

std::vector<VMStackFrame> VM::build_stack_trace() const {
  std::vector<VMStackFrame> trace;
  trace.reserve(frames_.size());
  for (size_t i = frames_.size(); i > 0; --i) {
    const CallFrame& f = frames_[i - 1];
    VMStackFrame entry;
    if (prototypes_.contains(f.proto_idx)) {
      const Prototype& p = prototypes_[f.proto_idx];
      if (p.name) entry.name = std::string(interner_.resolve(*p.name));
      if (auto s = p.span_for_ip(f.ip > 0 ? f.ip - 1 : 0)) entry.span = s->widen();
    }
    trace.push_back(std::move(entry));
  }
  return trace;
}

RichVMError VM::make_error(VMError error) const {
  std::optional<span::Span> span;
  if (auto s = current_span()) span = s->widen();
  return RichVMError{std::move(error), span, build_stack_trace()};
}

}  // namespace tarvolk::vm
