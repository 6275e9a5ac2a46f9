/*
 * Turns the options text of one overlay kind into a map and answers typed lookups in it.
 * parse_overlay_options builds a new map on each call, and the accessors then go through
 * OverlayOptions::find and check the type of what it returns. A missing key and a value of the
 * wrong type end the same way, with the caller's default, so a refused text simply makes each
 * option take its default.
 */
#include "qv_overlays/src/options.h"

#include "qv_carinfo/src/strict_json.h"

namespace qv {

const nlohmann::json* OverlayOptions::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::shared_ptr<const OverlayOptions> parse_overlay_options(std::string_view text) {
  // Looks only at the first character that is not JSON white space, so "" or "[1]" gets the empty
  // map without a parse. The parser still receives the whole text, leading blanks included.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] == '{') {
    auto v = strict_json::parse(text, {kMaxOptionsBytes, kMaxOptionsValues}, strict_json::DuplicateKeys::kLastWins);
    if (v && v->is_object()) {
      // The object is moved out of the local parse result, so a large map is not copied.
      return std::make_shared<const OverlayOptions>(std::move(v->get_ref<nlohmann::json::object_t&>()));
    }
  }
  return std::make_shared<const OverlayOptions>();
}

std::int64_t overlay_option_i64(const OverlayOptions& options, std::string_view key, std::int64_t def) {
  const nlohmann::json* v = options.find(key);
  if (!v) return def;
  return strict_json::as_i64(*v).value_or(def);
}

std::string_view overlay_option_str(const OverlayOptions& options, std::string_view key, std::string_view def) {
  const nlohmann::json* v = options.find(key);
  const std::string* s = v ? strict_json::as_string(*v) : nullptr;
  return s ? std::string_view(*s) : def;
}

bool overlay_option_bool(const OverlayOptions& options, std::string_view key, bool def) {
  const nlohmann::json* v = options.find(key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

double overlay_option_f64(const OverlayOptions& options, std::string_view key, double def) {
  const nlohmann::json* v = options.find(key);
  return v && v->is_number() ? v->get<double>() : def;
}

const char* session_visibility_key(std::int32_t session_type) {
  static constexpr const char* kKeys[] = {"svPractice", "svLoneQual", "svOpenQual", "svRace", "svTesting"};
  // The range test comes before the index: type 4 reads entry 3, "svRace", while 0 and 6 never
  // reach the table.
  return session_type >= 1 && session_type <= 5 ? kKeys[session_type - 1] : nullptr;
}

}  // namespace qv
