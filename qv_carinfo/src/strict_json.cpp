/*
 * Parses JSON text under limits on bytes, nesting and number of values, then reads the result
 * without loose type conversions. Both parse overloads pass through one bounded function, which
 * checks the raw text and lets nlohmann's SAX parser drive a builder. A callback that returns
 * false ends the parse, and the caller gets nothing instead of a partial tree. The as_ functions
 * test the stored type before reading, and Record finds fields by name in an object or by position
 * in an array.
 */
#include "qv_carinfo/src/strict_json.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace qv::strict_json {
namespace {

// Builds the value from the parser's events, refusing what nlohmann's own builder accepts
// silently: repeated keys and unbounded nesting.
class Builder {
 public:
  Builder(DuplicateKeys duplicates, std::size_t max_depth, std::size_t max_values)
      : duplicates_(duplicates), max_depth_(max_depth), values_left_(max_values) {}

  // Moves the tree out, so call it once, after a successful parse.
  Json take() { return std::move(root_); }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = object.try_emplace(std::move(k));
    // When repeats are tolerated the last value wins: {"a":1,"a":2} gives 2. The slot is reset to
    // null and then filled by the value that follows.
    if (!inserted) {
      if (duplicates_ == DuplicateKeys::kInvalid) return false;
      it->second = nullptr;
    }
    // A nested object overwrites slot_ with its own keys. That does no harm, because a new key
    // event comes before the next value of the outer object.
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Where the next value goes: the root, the end of the open array, or the slot of the key
  // just read.
  Json* place() {
    // Containers use up the budget as well as scalars: [1,2] takes three values. Keys are not
    // counted.
    if (values_left_ == 0) return nullptr;
    --values_left_;
    if (open_.empty()) return &root_;
    Json* top = open_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<Json::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    return slot_;
  }
  template <typename T>
  bool put(T&& v) {
    Json* p = place();
    if (p == nullptr) return false;
    *p = std::forward<T>(v);
    return true;
  }
  bool open(Json container) {
    // The root container counts as a level: with a depth of 1, [1] passes and [[1]] is refused.
    if (open_.size() >= max_depth_) return false;
    Json* p = place();
    if (p == nullptr) return false;
    *p = std::move(container);
    // The pointer is to the container's final place in the tree, so later events fill it there
    // without another copy.
    open_.push_back(p);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  DuplicateKeys duplicates_;
  std::size_t max_depth_;
  std::size_t values_left_;
  Json root_;
  // Open containers, outermost first. Each is the last element of its parent, so the
  // pointers stay valid until it closes.
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

}  // namespace

namespace {

std::optional<Json> parse_bounded(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth,
                                  const Limits& limits) {
  // Checked first, so an oversized text costs no scan.
  if (text.size() > limits.max_bytes) return std::nullopt;
  // nlohmann skips a leading byte-order mark; JSON allows only whitespace there.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann stops reading at a NUL byte; JSON allows none anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Builder builder(duplicates, max_depth, limits.max_values);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace

std::optional<Json> parse(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth) {
  return parse_bounded(text, duplicates, max_depth, Limits{});
}

std::optional<Json> parse(std::string_view text, const Limits& limits, DuplicateKeys duplicates) {
  return parse_bounded(text, duplicates, kMaxDepth, limits);
}

std::optional<std::int64_t> as_i64(const Json& v) {
  // Must come before the signed test: nlohmann's is_number_integer is also true for unsigned
  // values, and 2^63 read as signed would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();  // "-0" reads as a signed zero
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The range is tested on the 64-bit value, before narrowing could change it. As in as_i64, a
// number stored as floating point, such as 1.0, is refused.
std::optional<std::int32_t> as_i32(const Json& v) {
  auto i = as_i64(v);
  if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
      *i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*i);
}

float to_f32(double v) noexcept {
  // Halfway between FLT_MAX and 2^128: from there on round-to-nearest gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // The bound itself is included, because a tie rounds to the even neighbour, here 2^128, which
  // float can't hold. The sign is kept: -1e39 gives minus infinity.
  if (std::fabs(v) >= kOverflow) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    return std::signbit(v) ? -kInf : kInf;
  }
  return static_cast<float>(v);
}

// Integers are accepted too, rounded where float lacks the precision: 16777217 becomes 16777216.
// The result can be infinite, so callers that need a finite number must test it.
std::optional<float> as_f32(const Json& v) {
  if (v.is_number_float()) return to_f32(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// The pointer leads into v and is valid only while v lives and keeps its string.
const std::string* as_string(const Json& v) {
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

std::optional<Record> Record::of(const Json& v, std::span<const std::string_view> array_order) {
  if (v.is_object()) return Record(v, array_order);
  // A shorter array is allowed and its missing trailing fields read as absent; a longer one has
  // elements without a name and is refused.
  if (v.is_array() && v.size() <= array_order.size()) return Record(v, array_order);
  return std::nullopt;
}

// Null means the field is absent; a JSON null that is present comes back as a pointer to a null
// value. With the order {"grid", "throttle", "brake"}, the array [20, []] yields 20 for "grid" and
// null for "brake".
const Json* Record::field(std::string_view name) const {
  if (v_->is_object()) {
    auto it = v_->find(name);
    return it == v_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == name) return i < v_->size() ? &(*v_)[i] : nullptr;
  }
  return nullptr;
}

}  // namespace qv::strict_json
