/*
 * Turns a JSON document of pedal and steering traces into an immutable object, and interpolates
 * that object at a lap position. Reading goes in two stages: first each field's type is checked,
 * then the list lengths are compared with the declared grid. Only after both is the shared object
 * built, with percents turned into fractions and non-finite numbers into 0, so sampling need not
 * check single values.
 */
#include "qv_carinfo/src/idealinputs.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"
#include "qv_carinfo/src/strict_json.h"

namespace qv::idealinputs {
namespace {

namespace sj = strict_json;

constexpr float kWheelRangeRad = 9.424778f;  // 3 pi: 540 degrees of wheel

// An absent field gives an empty list; nothing when the value is not an array of numbers.
std::optional<std::vector<float>> read_numbers(const sj::Json* v) {
  std::vector<float> out;
  if (!v) return out;
  if (!v->is_array()) return std::nullopt;
  out.reserve(v->size());
  for (const sj::Json& e : *v) {
    auto f = sj::as_f32(e);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

}  // namespace

std::vector<float> percent_to_fraction(std::span<const float> percent) {
  std::vector<float> out;
  out.reserve(percent.size());
  for (float v : percent) {
    const float q = v / 100.0f;
    // A non-finite quotient becomes 0, even for plus infinity, which clamping alone would turn
    // into 1.
    out.push_back(std::isfinite(q) ? std::clamp(q, 0.0f, 1.0f) : 0.0f);
  }
  return out;
}

std::optional<IdealSample> sample_at(const IdealInputs& in, float lap_fraction) {
  if (!std::isfinite(lap_fraction)) return std::nullopt;
  const std::size_t n = in.throttle.size();
  // Lists that are empty or differ in length give the neutral sample: no pedals, wheel straight.
  if (n == 0 || in.brake.size() != n || in.steer.size() != n) return IdealSample{};
  // fmod keeps the sign, so -0.25 stays negative until 1 is added, giving 0.75. A fraction of
  // exactly 1 wraps to the first sample.
  float x = std::fmod(lap_fraction, 1.0f);
  if (x < 0) x += 1.0f;  // -0.0 stays 0
  x *= static_cast<float>(n - 1);
  const std::size_t i = std::min(platform::saturating_cast<std::size_t>(std::floor(x)), n - 1);
  // On the last sample both indices are n - 1, which keeps the read inside the lists.
  const std::size_t j = std::min(i + 1, n - 1);
  const float t = x - static_cast<float>(i);
  // With 101 samples, fraction 0.255 gives x = 25.5, so samples 25 and 26 are mixed half and half.
  auto at = [&](const std::vector<float>& v) { return v[i] + (v[j] - v[i]) * t; };
  // 4.712389 rad is half the range: c is 0.5 and the sample's steer 0.75.
  const float c = std::clamp(at(in.steer) / kWheelRangeRad, -1.0f, 1.0f);
  return IdealSample{at(in.throttle), at(in.brake), (c + 1.0f) * 0.5f};
}

std::shared_ptr<const IdealInputs> from_json(std::string_view text) {
  static constexpr std::string_view kTraceOrder[] = {"grid", "throttle", "brake", "steer", "bands"};
  static constexpr std::string_view kBandsOrder[] = {"laps", "braking", "full_throttle"};
  // The object with its five values, the bands' object with its three, and five lists of at
  // most kMaxGrid numbers: a longer list can match no accepted grid.
  const auto root = sj::parse(text, {kMaxDocumentBytes, 9 + 5 * kMaxGrid});
  if (!root) return nullptr;
  const auto rec = sj::Record::of(*root, kTraceOrder);
  if (!rec) return nullptr;

  // A missing grid stays 0 and fails the kMinGrid test below.
  std::uint64_t grid = 0;
  if (const sj::Json* g = rec->field("grid")) {
    auto v = sj::as_u64(*g);
    if (!v) return nullptr;
    grid = *v;
  }
  auto throttle = read_numbers(rec->field("throttle"));
  auto brake = read_numbers(rec->field("brake"));
  auto steer = read_numbers(rec->field("steer"));
  if (!throttle || !brake || !steer) return nullptr;

  std::optional<std::vector<float>> braking, full_throttle;
  std::uint16_t laps = 0;
  bool have_bands = false;
  if (const sj::Json* b = rec->field("bands"); b && !b->is_null()) {
    const auto bands = sj::Record::of(*b, kBandsOrder);
    if (!bands) return nullptr;
    if (const sj::Json* l = bands->field("laps")) {
      auto v = sj::as_u64(*l);
      if (!v || *v > 65535) return nullptr;
      laps = static_cast<std::uint16_t>(*v);
    }
    braking = read_numbers(bands->field("braking"));
    full_throttle = read_numbers(bands->field("full_throttle"));
    if (!braking || !full_throttle) return nullptr;
    have_bands = true;
  }

  if (grid < kMinGrid || grid > kMaxGrid || throttle->size() != grid || brake->size() != grid ||
      steer->size() != grid) {
    return nullptr;
  }
  auto doc = std::make_shared<IdealInputs>();
  // Well-formed bands of another length are dropped and the traces kept; malformed bands have
  // already refused the document.
  if (have_bands && braking->size() == grid && full_throttle->size() == grid) {
    doc->bands = IdealBands{percent_to_fraction(*braking), percent_to_fraction(*full_throttle), laps};
  }
  doc->throttle = percent_to_fraction(*throttle);
  doc->brake = percent_to_fraction(*brake);
  doc->steer = std::move(*steer);
  // A number such as 1e39 is valid JSON but reads as an infinite float.
  for (float& v : doc->steer) {
    if (!std::isfinite(v)) v = 0;
  }
  return doc;
}

}  // namespace qv::idealinputs
