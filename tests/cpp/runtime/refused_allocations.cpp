// The global operator new of the runtime tests' executable, which a RefusedAllocations scope
// makes fail (refused_allocations.h). Used by memory_limit_test.cpp.
#include "refused_allocations.h"

#include <cstdlib>
#include <new>

namespace tarvolk::vm::testing {
namespace {

thread_local RefusedAllocations* tl_refusal = nullptr;

}  // namespace

RefusedAllocations::RefusedAllocations(size_t min_bytes, size_t max_bytes, size_t count)
    : min_(min_bytes), max_(max_bytes), left_(count), saved_(tl_refusal) {
  tl_refusal = this;
}

RefusedAllocations::~RefusedAllocations() { tl_refusal = saved_; }

bool RefusedAllocations::refuses(size_t bytes) {
  RefusedAllocations* r = tl_refusal;
  if (r == nullptr || r->left_ == 0 || bytes < r->min_ || bytes > r->max_) return false;
  --r->left_;
  ++r->refused_;
  return true;
}

}  // namespace tarvolk::vm::testing

// The replacements: malloc and free, with the refusal first. The nothrow and aligned forms of
// the library call or pair with these.
void* operator new(std::size_t bytes) {
  if (tarvolk::vm::testing::RefusedAllocations::refuses(bytes)) throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
