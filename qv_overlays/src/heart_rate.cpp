/*
 * Turns a pushed heart-rate text into an immutable state, all or nothing: an absent field keeps
 * its default, but a present one of the wrong type refuses the whole document.
 */
#include "qv_overlays/src/heart_rate.h"

#include <algorithm>

#include "qv_carinfo/src/strict_json.h"

namespace qv {

std::shared_ptr<const HeartRateState> heart_rate_from_json(std::string_view text) {
  namespace sj = strict_json;
  // Also the positions of the array form, so reordering these names changes what an array means.
  static constexpr std::string_view kOrder[] = {"bpm", "updated_at_ms", "connected"};
  const auto root = sj::parse(text, {.max_bytes = kMaxHeartRateDocumentBytes});
  if (!root) return nullptr;
  const auto rec = sj::Record::of(*root, kOrder);
  if (!rec) return nullptr;
  HeartRateState state;
  if (const sj::Json* v = rec->field("bpm")) {
    auto bpm = sj::as_i64(*v);
    if (!bpm) return nullptr;
    // Clamped before narrowing: 70000 becomes 65535, where a bare cast would give 4464.
    state.bpm = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*bpm, 0, 65535));
  }
  if (const sj::Json* v = rec->field("updated_at_ms")) {
    auto t = sj::as_u64(*v);
    if (!t) return nullptr;
    state.updated_at_ms = *t;
  }
  if (const sj::Json* v = rec->field("connected")) {
    auto c = sj::as_bool(*v);
    if (!c) return nullptr;
    state.connected = *c;
  }
  return std::make_shared<const HeartRateState>(state);
}

}  // namespace qv
