/*
 * Words a tree value for the "found" part of the binder's type errors, choosing by kind and, for
 * numbers, by how the number is stored.
 */
#include "json/bind.h"

namespace pelmo_core::json::detail {

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string(describe_null);
    case Value::Kind::Bool: return describe_bool(*v.as_bool());
    case Value::Kind::Number: {
      const Number& n = *v.as_number();
      switch (n.kind) {
        case Number::Kind::U64: return describe_unsigned(n.u);
        case Number::Kind::I64: return describe_signed(n.i);
        case Number::Kind::F64: return describe_float(n.f);
      }
      break;
    }
    case Value::Kind::String: return describe_string(*v.as_string());
    case Value::Kind::Array: return std::string(describe_sequence);
    case Value::Kind::Object: return std::string(describe_map);
  }
  // Each case above returns, except a number whose kind matches none of the three.
  return std::string(describe_null);
}

}  // namespace pelmo_core::json::detail
