#pragma once
// The InputTelemetry overlay's state and rules: the ring of recent input samples the traces are
// drawn from, the ghost of the ideal inputs resampled onto those samples, the pedal order, the
// speed text, and the steering wheel in its six styles.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_carinfo/src/idealinputs.h"
#include "qv_overlays/src/draw/draw2d.h"

namespace qv::inputs {

// Five rings of the same size, one sample per painted frame. Sample k (0 = oldest) of the
// `count` held sits at slot(k).
struct InputsHistory {
  std::vector<float> throttle, brake, clutch, steer;
  std::vector<float> lap_pct;  // NaN where the lap position was not known
  std::size_t capacity = 0;
  std::size_t count = 0;
  std::size_t head = 0;  // the slot the next sample goes to

  explicit InputsHistory(std::size_t capacity = kDefaultCapacity);
  void push(float throttle_v, float brake_v, float clutch_v, float steer_v, float lap);
  std::size_t slot(std::size_t k) const { return (head + capacity - count + k) % capacity; }

  static constexpr std::size_t kDefaultCapacity = 400;
};

// The steering position 0..1 (0.5 straight) of a wheel angle in radians: ±540° spans it all.
float steer_position(float steering_angle);

// The pedal shown by each bar from the left: 0 throttle, 1 brake, 2 clutch. Three distinct
// letters of "t", "b", "c"; anything else gives "cbt".
std::array<int, 3> pedal_order(std::string_view text);

// "{} km/h" or "{} mph" of a speed in km/h (negative as 0); "N/A" when not finite.
std::string speed_text(float kmh, bool mph);

// The ideal inputs at each held sample's lap position, indexed like the history's slots.
struct GhostTraces {
  std::vector<float> throttle, brake, steer;
};
// Fills `out` (reusing its storage); false when no held sample had a lap position to sample at.
// A sample without one takes the values of the sample before it that had one; samples before
// the first such take the first one's.
bool build_ghost(const InputsHistory& history, const idealinputs::IdealInputs& doc,
                 GhostTraces& out);

// The polyline of one trace, oldest sample at the rectangle's left edge and newest at its right,
// a value of 1 at the top; empty with fewer than two samples.
void trace_path(const InputsHistory& history, std::span<const float> values, draw2d::RectF rect,
                draw2d::Path& out);

// ---- Steering wheel -------------------------------------------------------------------------

enum class WheelStyle { Default, Lmp, Ring, Nascar, UShape, Formula };
WheelStyle wheel_style(std::string_view text);

// The picture of the default style made for one size, kept between frames.
struct WheelPicture {
  float size = 0;
  draw2d::SvgDocumentRef doc;
  bool failed = false;  // the document could not be made at this size: draw the plain wheel
};

// The default style's document text for a box of d × d pixels.
std::string wheel_document(float d);

// The wheel centred at (cx, cy) with radius r, turned counter-clockwise by `angle` radians.
void draw_wheel(draw2d::Canvas& target, float cx, float cy, float r, float angle,
                WheelStyle style, WheelPicture& picture);
// The plain three-spoke wheel (the default style's stand-in when its picture cannot be drawn).
void draw_three_spoke_wheel(draw2d::Canvas& target, float cx, float cy, float r, float angle);

}  // namespace qv::inputs
