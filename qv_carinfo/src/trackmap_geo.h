#pragma once
// Track outline pushed by the user interface: a closed polyline with the distance along
// the lap of every point and the corners found from its curvature. Built once per pushed
// document, then shared read-only by every overlay thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qv::trackmap_geo {

struct Point {
  float x = 0;
  float y = 0;
};

struct TrackCorner {
  float start_m = 0;
  float apex_m = 0;
  float end_m = 0;  // below start_m when the corner runs across the start/finish line
  std::uint16_t number = 0;
  std::int8_t direction = 0;  // +1 turning counter-clockwise (x right, y up), -1 clockwise
};

// A new identity for a document: unique for the life of the process, never 0.
std::uint64_t next_document_id();

struct TrackGeometry {
  // Which document this is: every geometry made gets a new one, so a cache built from one
  // document tells it from a later one for the same track. A copy is the same document.
  std::uint64_t document_id = next_document_id();
  std::vector<Point> points;        // at least 8; point n-1 joins point 0
  std::vector<float> distances_m;   // one per point, from 0, scaled to length_m
  std::vector<TrackCorner> corners; // ascending start_m, numbered from 1
  std::int32_t track_id = 0;
  float length_m = 0;
};

struct CornerLookup {
  enum class Kind { kNone, kCurrent, kNext };
  Kind kind = Kind::kNone;
  TrackCorner corner{};
  float distance_m = 0;  // kNext only: metres from the queried distance to corner.start_m
};

// Largest outline accepted, in points as received.
inline constexpr std::size_t kMaxPoints = 100000;
// Longest text read: an outline of kMaxPoints points written with 17 digits a coordinate
// takes about 4 MB. A longer text is refused before it is parsed: the user interface's
// thread waits for the parse.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{6} << 20;
// Shortest lap accepted. The curvature is measured over 5 m and smoothed over 7.5 m either
// side of a point; a lap shorter than both reaches together has no meaningful corners.
inline constexpr float kMinLengthM = 15.0f;

// The curvature (radians per metre) the corner detection works from, one per point: the
// turn between the neighbours 5 m behind and ahead, averaged over 7.5 m either side.
std::vector<float> smoothed_curvature(std::span<const Point> points, std::span<const float> distances_m,
                                      float length_m);

// The corners of a closed outline; empty unless there are at least 8 points, as many
// distances as points and a positive lap length.
std::vector<TrackCorner> build(std::span<const Point> points, std::span<const float> distances_m,
                               float length_m);

// The position on the outline at a lap fraction (wrapped into [0, 1)).
Point position_at(const TrackGeometry& geometry, float lap_fraction);

// The corner the distance lies in (the 30 m before a corner count as that corner), else the
// next corner ahead with the distance to it, else none when there are no corners.
CornerLookup segment_at(const TrackGeometry& geometry, float distance_m);

// The geometry of a pushed JSON document ({"points": [[x, y], ...], "track_id": int,
// "length_m": number} or [track_id, length_m, points]); null when the text is invalid or
// the outline unusable.
std::shared_ptr<const TrackGeometry> from_json(std::string_view text);

}  // namespace qv::trackmap_geo
