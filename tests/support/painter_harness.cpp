/*
 * Builds race snapshots by hand and runs one overlay kind's painter over them on a recording
 * canvas, so that tests can ask what was drawn. A scene appends cars in place to its snapshot; the
 * harness combines that snapshot, the options text and its own document pointers into a paint
 * call. Painter state is kept from frame to frame while the canvas is emptied before each, so
 * history carries over but queries see just the latest frame.
 */
#include "tests/support/painter_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qv_overlays/src/host.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/paint/paint.h"
#include "qv_overlays/src/painters/dispatch.h"

namespace qvtest {

// The destructor stores 0, not the value found here, so an inner guard that ends also ends the
// outer one's language.
ScopedOverlayLanguage::ScopedOverlayLanguage(bool spanish) {
  qv::OVERLAY_LANGUAGE.store(spanish ? 1 : 0);
}
ScopedOverlayLanguage::~ScopedOverlayLanguage() { qv::OVERLAY_LANGUAGE.store(0); }

Scene::Scene() {
  snap.car_count = 0;
  snap.session_type = 4;
  snap.session_time = 1000.0;
  snap.pace_car_idx = -1;
  snap.track_length_m = 5000.0f;
  snap.incidents = -1;
  snap.precipitation = std::numeric_limits<float>::quiet_NaN();
  snap.session_laps_total = -1;
  snap.session_laps_remain = -1;
  snap.radio_transmit_car_idx = -1;
}

omb::SnapshotCar& Scene::car(std::int32_t idx, float pct, std::int32_t lap) {
  omb::SnapshotCar& c = snap.cars[snap.car_count++];
  // Fields not set below are therefore zero, not missing; those where zero would read as real data
  // get -1.
  std::memset(&c, 0, sizeof c);
  c.car_idx = idx;
  c.position = idx + 1;
  c.class_position = idx + 1;
  c.car_class_id = 1;
  c.lap = lap;
  c.lap_dist_pct = pct;
  c.irating = -1;
  c.track_surface = 3;
  c.class_est_lap_time = 90.0f;
  c.est_time = pct * 90.0f;
  c.qualifying_class_position = -1;
  c.car_class_color = 0xFF8800;
  c.tyre_compound = -1;
  std::snprintf(c.driver_name, sizeof c.driver_name, "Driver %d", idx);
  // The number wraps to three digits: idx 1234 gives "234".
  std::snprintf(c.car_number, sizeof c.car_number, "%d", idx % 1000);
  return c;
}

// Each dimension falls back on its own: width 300 with height 0 keeps 300 and takes the base
// height.
PainterHarness::PainterHarness(qv::OverlayKind k, float w, float h)
    : kind(k),
      state(k),
      width(w > 0 ? w : qv::paint::OVERLAY_BASE_SIZE[static_cast<std::size_t>(k)].width),
      height(h > 0 ? h : qv::paint::OVERLAY_BASE_SIZE[static_cast<std::size_t>(k)].height) {
  slot.show_header = 1;
  canvas.set_svg_available(false);
}

void PainterHarness::frame(const omb::RuntimeSnapshot& snap, std::string_view options) {
  canvas.reset();
  const auto o = qv::parse_overlay_options(options);
  const qv::paint::PaintFrame f =
      qv::paint::make_paint_frame(canvas, kind, slot, snap, *o, geometry, chat, heart_rate,
                                  ideal_inputs, width, height, edit);
  qv::paint::painter_for(kind)(f, state);
}

void PainterHarness::frame_with_card(const omb::RuntimeSnapshot& snap, std::string_view options) {
  canvas.reset();
  const auto o = qv::parse_overlay_options(options);
  qv::paint::paint_overlay(canvas, kind, slot, snap, *o, geometry, chat, heart_rate, ideal_inputs,
                           width, height, edit, state);
}

std::vector<qv::draw2d::op::Text> PainterHarness::texts_in_mode(
    qv::draw2d::TextLayoutMode mode) const {
  std::vector<qv::draw2d::op::Text> out;
  for (const qv::draw2d::op::Text& t : text_ops()) {
    if (t.format && t.format->mode() == mode) out.push_back(t);
  }
  return out;
}

bool PainterHarness::drew_text(std::string_view text) const {
  const std::vector<std::string> all = texts();
  // Compares whole strings: "Driver 1" does not match a drawn "Driver 12".
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace qvtest
