// The InputTelemetry overlay's steering wheel: a picture of a racing wheel for the default style
// (made once per size and turned with the steering angle), and five styles built from arcs,
// lines and circles.

#include <algorithm>
#include <cmath>
#include <string>

#include "fmt/format.h"
#include "qv_overlays/src/paint/palette.h"
#include "qv_overlays/src/painters/inputs.h"

namespace qv::inputs {

namespace {

using draw2d::Color;
using draw2d::PointF;

constexpr float kPi = 3.14159265f;
constexpr float kDeg = kPi / 180.0f;
constexpr Color kRim = paint::COLOR_ACCENT;
constexpr Color kDetail = paint::COLOR_TEXT;
constexpr float kLineWidth = 3.0f;
constexpr int kArcSegments = 24;

// A racing wheel seen from the front on a 9090-unit grid (y up through the group's flip): the
// rim with a grip on each side, the centre body with its lower spoke, a display panel and four
// buttons cut out of it. Holes wind against the shapes they sit in.
constexpr std::string_view kWheelSvg =
    "<?xml version=\"1.0\" standalone=\"no\"?>\r\n"
    "<svg version=\"1.0\" xmlns=\"http://www.w3.org/2000/svg\"\r\n"
    " width=\"909.000000pt\" height=\"909.000000pt\" viewBox=\"0 0 909.000000 909.000000\"\r\n"
    " preserveAspectRatio=\"xMidYMid meet\">\r\n"
    "<g transform=\"translate(0.000000,909.000000) scale(0.100000,-0.100000)\"\r\n"
    "fill=\"currentColor\" stroke=\"none\">\r\n"
    "<path d=\"M195 4545 A4350 4350 0 1 1 8895 4545 A4350 4350 0 1 1 195 4545 Z\r\n"
    "M1015 4545 A3530 3530 0 1 0 8075 4545 A3530 3530 0 1 0 1015 4545 Z\r\n"
    "M140 3000 L1200 3000 L1200 6100 L140 6100 Z\r\n"
    "M7890 3000 L8950 3000 L8950 6100 L7890 6100 Z\r\n"
    "M800 3700 L8290 3700 L8290 5900 L800 5900 Z\r\n"
    "M3900 700 L5190 700 L5190 3800 L3900 3800 Z\r\n"
    "M3250 4850 L3250 5600 L5840 5600 L5840 4850 Z\r\n"
    "M1650 5050 A330 330 0 1 0 2310 5050 A330 330 0 1 0 1650 5050 Z\r\n"
    "M1650 4300 A330 330 0 1 0 2310 4300 A330 330 0 1 0 1650 4300 Z\r\n"
    "M6780 5050 A330 330 0 1 0 7440 5050 A330 330 0 1 0 6780 5050 Z\r\n"
    "M6780 4300 A330 330 0 1 0 7440 4300 A330 330 0 1 0 6780 4300 Z\"/>\r\n"
    "</g>\r\n"
    "</svg>\r\n";

// #ECECF1: the picture's colour as text.
std::string color_text(Color c) {
  const auto byte = [](float v) { return static_cast<unsigned>(std::lround(v * 255.0f)); };
  return fmt::format("#{:02X}{:02X}{:02X}", byte(c.r), byte(c.g), byte(c.b));
}

// The point at wheel angle `theta` (radians, 0 at the wheel's top, clockwise) and distance `rho`
// of a wheel turned by `a`.
PointF wheel_point(float cx, float cy, float theta, float rho, float a) {
  const float phi = theta - a - kPi / 2;
  return {cx + rho * std::cos(phi), cy + rho * std::sin(phi)};
}

struct Wheel {
  draw2d::Canvas& t;
  float cx, cy, r, a;

  PointF at(float theta_deg, float rho) const { return wheel_point(cx, cy, theta_deg * kDeg, rho, a); }

  void arc(float from_deg, float span_deg) const {
    draw2d::Path p;
    for (int j = 0; j <= kArcSegments; ++j) {
      const PointF q = at(from_deg + span_deg * static_cast<float>(j) / kArcSegments, r);
      if (j == 0) {
        p.move_to(q);
      } else {
        p.line_to(q);
      }
    }
    t.stroke_path(p, kRim, kLineWidth);
  }
  void chord(float from_deg, float to_deg) const {
    t.draw_line(at(from_deg, r), at(to_deg, r), kRim, kLineWidth);
  }
  void hub() const { t.fill_ellipse({cx, cy}, 0.16f * r, 0.16f * r, kRim); }
  void spokes() const {
    for (float deg : {0.0f, 120.0f, 240.0f}) t.draw_line({cx, cy}, at(deg, 0.92f * r), kDetail, kLineWidth);
  }
  void marker(float radius, float rho, Color c) const {
    t.fill_ellipse(at(0, rho), radius, radius, c);
  }
};

bool draw_picture(draw2d::Canvas& target, float cx, float cy, float r, float a, WheelPicture& pic) {
  const float d = std::max(2 * r, 1.0f);
  if (pic.size != d || (!pic.doc && !pic.failed)) {
    pic.size = d;
    pic.doc = draw2d::svg_document(wheel_document(d), d, d);
    pic.failed = !pic.doc;
  }
  if (!pic.doc) return false;
  // The box's centre on (cx, cy), turned counter-clockwise on screen by a.
  const float c = std::cos(a), s = std::sin(a);
  const draw2d::Matrix m{c, -s, s, c, cx - r * (c + s), cy + r * (s - c)};
  const draw2d::Matrix before = target.transform();
  target.set_transform(m);
  target.draw_svg(pic.doc, std::nullopt);
  target.set_transform(before);
  return true;
}

}  // namespace

WheelStyle wheel_style(std::string_view text) {
  if (text == "lmp") return WheelStyle::Lmp;
  if (text == "ring") return WheelStyle::Ring;
  if (text == "nascar") return WheelStyle::Nascar;
  if (text == "ushape") return WheelStyle::UShape;
  if (text == "formula") return WheelStyle::Formula;
  return WheelStyle::Default;
}

std::string wheel_document(float d) {
  const std::string color = color_text(paint::COLOR_TEXT);
  std::string text(kWheelSvg);
  for (std::size_t at = text.find("currentColor"); at != std::string::npos;
       at = text.find("currentColor", at + color.size())) {
    text.replace(at, 12, color);
  }
  std::string_view element = text;
  if (const std::size_t open = text.find("<path "); open != std::string::npos) {
    if (const std::size_t close = text.find("/>", open); close != std::string::npos) {
      element = std::string_view(text).substr(open, close + 2 - open);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 909 909\"><g transform=\"translate(0,909) scale(0.1,-0.1)\" "
      "fill=\"{1}\" stroke=\"none\">{2}</g></svg>",
      d, color, element);
}

void draw_three_spoke_wheel(draw2d::Canvas& target, float cx, float cy, float r, float angle) {
  const Wheel w{target, cx, cy, r, angle};
  target.stroke_ellipse({cx, cy}, r, r, kRim, kLineWidth);
  w.hub();
  w.spokes();
  w.marker(0.11f * r, r, kRim);
}

void draw_wheel(draw2d::Canvas& target, float cx, float cy, float r, float angle,
                WheelStyle style, WheelPicture& picture) {
  const Wheel w{target, cx, cy, r, angle};
  switch (style) {
    case WheelStyle::Default:
      if (!target.svg_available() || !draw_picture(target, cx, cy, r, angle, picture)) {
        draw_three_spoke_wheel(target, cx, cy, r, angle);
      }
      return;
    case WheelStyle::Lmp:
      w.arc(45, 115);
      w.arc(200, 115);
      w.chord(160, 200);
      break;
    case WheelStyle::Ring:
      target.stroke_ellipse({cx, cy}, 0.86f * r, 0.86f * r, kRim, std::max(0.18f * r, 2.0f));
      w.marker(0.07f * r, 0.86f * r, kDetail);
      return;
    case WheelStyle::Nascar:
      target.stroke_ellipse({cx, cy}, r, r, kRim, std::max(0.22f * r, 4.0f));
      w.marker(0.09f * r, 0.82f * r, kDetail);
      return;
    case WheelStyle::UShape:
      w.arc(40, 280);
      break;
    case WheelStyle::Formula:
      w.arc(25, 130);
      w.arc(205, 130);
      w.chord(335, 25);
      w.chord(155, 205);
      break;
  }
  w.hub();
  w.spokes();
}

}  // namespace qv::inputs
