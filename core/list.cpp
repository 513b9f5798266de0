// List: the out-of-line operations (the rest is inline in list.h).
// Tested by tests/cpp/reader/value_test.cpp.
#include "core/list.h"

namespace tarvolk {

std::vector<Value> List::args_vec() const {
  std::vector<Value> out;
  if (len() < 2) return out;
  out.reserve(len() - 1);
  for (size_t i = offset_ + 1; i < items_.size(); ++i) out.push_back(items_[i]);
  return out;
}

ValueVector List::to_vector() const {
  if (offset_ == 0) return items_;
  return items_.slice(offset_, items_.size());
}

}  // namespace tarvolk
