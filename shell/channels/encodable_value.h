#pragma once
// The values the standard message codec carries between the user interface and the host.

#include <any>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv_overlays_pigeon {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
// Key/value pairs in the order they travel; keys may be any value.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

// A value of one of our own types, written by a serializer that knows its type code.
class CustomEncodableValue {
 public:
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, CustomEncodableValue>>>
  explicit CustomEncodableValue(T&& value)
      : value_(std::forward<T>(value)), equal_(&EqualAs<std::decay_t<T>>) {}

  const std::any& value() const { return value_; }
  const std::type_info& type() const { return value_.type(); }

  friend bool operator==(const CustomEncodableValue& a, const CustomEncodableValue& b) {
    return a.type() == b.type() && a.equal_(a.value_, b.value_);
  }

 private:
  template <typename T>
  static bool EqualAs(const std::any& a, const std::any& b) {
    if constexpr (std::equality_comparable<T>) {
      return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
    } else {
      return &a == &b;
    }
  }

  std::any value_;
  bool (*equal_)(const std::any&, const std::any&);
};

using EncodableValueVariant =
    std::variant<std::monostate,             // null
                 bool,                       //
                 std::int32_t,               //
                 std::int64_t,               //
                 double,                     //
                 std::string,                // UTF-8 text (kept as the bytes received)
                 std::vector<std::uint8_t>,  //
                 std::vector<std::int32_t>,  //
                 std::vector<std::int64_t>,  //
                 std::vector<double>,        //
                 EncodableList,              //
                 EncodableMap,               //
                 CustomEncodableValue,       //
                 std::vector<float>>;

// One codec value. Default-constructed it is null. Read it with std::get / std::get_if /
// std::holds_alternative like any variant; a wrong std::get raises std::bad_variant_access.
class EncodableValue : public EncodableValueVariant {
 public:
  using EncodableValueVariant::EncodableValueVariant;
  EncodableValue() = default;
  // Without this a literal would pick the bool alternative on some compilers.
  EncodableValue(const char* text) : EncodableValueVariant(std::string(text)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const EncodableValueVariant&>(a) ==
           static_cast<const EncodableValueVariant&>(b);
  }
};

}  // namespace qv_overlays_pigeon
