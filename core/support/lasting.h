// Lasting<T>: a static object made once and never destroyed. Tested by the module's exit tests
// (tests/python/test_threads.py: a thread still compiling and evaluating as the process exits,
// and the module registering no destructor to run at exit).
//
// A process's static destructors run at its exit while threads the host left running (PyPy's
// daemon threads, say) may still be evaluating: a table, map or text that evaluation,
// compilation, the natives, the printers or the conversions read must outlive them. A static
// that holds such an object is a Lasting: its destructor is trivial, so none is registered.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvolk {

template <class T>
class Lasting {
 public:
  template <class... Args>
  explicit Lasting(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& operator*() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }
  T* operator->() noexcept { return &**this; }
  const T* operator->() const noexcept { return &**this; }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

static_assert(std::is_trivially_destructible_v<Lasting<std::string>>,
              "a Lasting registers no destructor to run at exit");

}  // namespace tarvolk
