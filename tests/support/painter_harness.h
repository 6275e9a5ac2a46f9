#pragma once
// Painter tests on a recording canvas: a snapshot built by hand, car by car, and a harness that
// paints frames of one overlay kind through its painter with one state bundle, so a test reads
// what a user would see (texts, colours, boxes) over a sequence of frames.
//
//   qvtest::Scene scene;                       // a race at 1000 s on a 5 km track, no cars
//   scene.car(0, 0.50f).is_player = 1;
//   scene.car(1, 0.52f);
//   qvtest::PainterHarness p(qv::OverlayKind::Relative);
//   p.frame(scene.snap, R"({"showLast": true})");
//   EXPECT_THAT(p.texts(), Contains("Driver 1"));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/overlay_kind.h"
#include "qv_overlays/src/paint/painter_state.h"

namespace qvtest {

// Sets the overlay language for the life of the guard (English again afterwards).
class ScopedOverlayLanguage {
 public:
  explicit ScopedOverlayLanguage(bool spanish);
  ~ScopedOverlayLanguage();
  ScopedOverlayLanguage(const ScopedOverlayLanguage&) = delete;
  ScopedOverlayLanguage& operator=(const ScopedOverlayLanguage&) = delete;
};

// A snapshot for painter tests: a race (session type 4) at 1000 s of session time on a 5,000 m
// track, with every other value missing, and cars added one by one.
struct Scene {
  omb::RuntimeSnapshot snap = omb::MakeEmptyRuntimeSnapshot();
  Scene();
  // Appends a car on track (surface 3) in class 1 (colour #FF8800) at `pct` of lap `lap`:
  // position and class position idx + 1, a 90 s class lap with est_time = pct × 90, named
  // "Driver <idx>" with number <idx>, no rating, compound or qualifying position.
  omb::SnapshotCar& car(std::int32_t idx, float pct, std::int32_t lap = 10);
};

class PainterHarness {
 public:
  // A harness for `kind` at its base size (or the size given), title strip shown, SVG icons
  // off (placeholders are drawn instead of logos and flags).
  explicit PainterHarness(qv::OverlayKind kind, float width = 0, float height = 0);

  // Paints one frame: the canvas is emptied first, then the kind's painter runs with the
  // harness's state, slot and documents (no card or title: those are the paint operation's).
  void frame(const omb::RuntimeSnapshot& snap, std::string_view options = "{}");
  // The same through the whole paint operation: card, title strip, then the painter.
  void frame_with_card(const omb::RuntimeSnapshot& snap, std::string_view options = "{}");

  // What the last frame drew.
  std::vector<qv::draw2d::op::Text> text_ops() const { return canvas.all<qv::draw2d::op::Text>(); }
  std::vector<std::string> texts() const { return canvas.texts(); }
  // The texts drawn in one layout mode, in order.
  std::vector<qv::draw2d::op::Text> texts_in_mode(qv::draw2d::TextLayoutMode mode) const;
  // Whether any text drawn equals `text`.
  bool drew_text(std::string_view text) const;

  qv::OverlayKind kind;
  qv::paint::PainterState state;
  qv::draw2d::RecordingCanvas canvas;
  qv::host::OverlaySlot slot;
  float width;
  float height;
  bool edit = false;
  const qv::trackmap_geo::TrackGeometry* geometry = nullptr;
  const qv::ChatState* chat = nullptr;
  const qv::HeartRateState* heart_rate = nullptr;
  const qv::idealinputs::IdealInputs* ideal_inputs = nullptr;
};

}  // namespace qvtest
