#pragma once

// The interface of an operator that the native interpreter executes.

#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "korvane/hlir/native_data.hpp"

namespace korvane::hlir {

class NativeOp {
 public:
  virtual ~NativeOp() = default;

  virtual std::string debug() const = 0;

  // Type inspection.
  virtual std::string_view type_name() const = 0;
  std::type_index type_id() const { return std::type_index(typeid(*this)); }
  // A final T has no derived classes: the operator is a T exactly when its
  // dynamic type is T, which one type comparison answers without walking the
  // class hierarchy (the runtime asks for every node it loads, runs and reads).
  template <typename T>
  const T* as() const {
    if constexpr (std::is_final_v<T> && std::is_base_of_v<NativeOp, T>) {
      return typeid(*this) == typeid(T) ? static_cast<const T*>(this) : nullptr;
    } else {
      return dynamic_cast<const T*>(this);
    }
  }
  template <typename T>
  T* as_mut() {
    if constexpr (std::is_final_v<T> && std::is_base_of_v<NativeOp, T>) {
      return typeid(*this) == typeid(T) ? static_cast<T*>(this) : nullptr;
    } else {
      return dynamic_cast<T*>(this);
    }
  }

  // Computes the operator's output from its operand buffers, in operand
  // order. The buffers are only read.
  virtual NativeData execute(std::vector<const NativeData*> inputs, const DynMap& dyn_map) const = 0;
};

}  // namespace korvane::hlir
