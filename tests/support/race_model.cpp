/*
 * Simulates a car race on a generated circuit, one time step at a time, and describes its state as
 * indented session text. The Track constructor works out geometry, speed, pedals and timing once,
 * and the model then looks cars up on it by lap fraction. The constructor builds the roster and
 * then restarts the race; after that each Step advances the clock, moves the cars, and derives
 * positions, the player's readings, weather and cautions from the result, in that order. The text
 * is rewritten when the leader's or the player's lap count changes, so it needs finished
 * positions. Roster, lap paces and stop lengths draw on one seeded generator, so an added or
 * reordered draw changes what comes after it.
 */
#include "tests/support/race_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>

namespace qvtest {
namespace {

constexpr double kPi = std::numbers::pi;
// 60 km/h in metres per second, about 16.67. The session text states the same limit as a literal,
// so the two must change together.
constexpr double kPitLimitMps = 60.0 / 3.6;
constexpr double kRefuelRateLps = 2.5;
constexpr double kGridGapM = 8.0;
constexpr double kCautionFactor = 0.6;
constexpr double kCoolDownFactor = 0.5;
constexpr double kRedlineRpm = 8300;
constexpr double kIdleRpm = 900;
constexpr double kGridRpm = 2200;
constexpr double kShiftRpm = 7900;
constexpr double kBlinkRpm = 8150;
constexpr int kGears = 6;

// Brings a lap fraction into [0, 1), negative ones included: -0.25 becomes 0.75. A tiny negative
// value rounds to exactly 1.0 after the subtraction, which the last test turns into 0 so that
// callers never index past the lap's end.
double Wrap01(double x) {
  x -= std::floor(x);
  return x >= 1.0 ? 0.0 : x;
}

// One piece of the outline: a straight (radius 0) or an arc turning by `angle` (signed,
// positive to the left).
struct Segment {
  // Length, radius and angle are in unscaled outline units and radians; the radius stays positive
  // and the sign of the angle alone gives the direction.
  double length;
  double radius;
  double angle;
  int corner;  // 0 for straights and the pieces that are not a corner
};

}  // namespace

// ---- Track -------------------------------------------------------------------------------

Track::Track(double length_m, int sectors) : length_(length_m > 100 ? length_m : 100) {
  // The sectors are equal parts of the lap, so 3 gives starts at 0, 1/3 and 2/3; at least one
  // exists even for a zero or negative request.
  sectors = std::clamp(sectors, 1, 12);
  for (int i = 0; i < sectors; ++i) sector_starts_.push_back(static_cast<float>(i) / sectors);

  // A 1000 x 500 rounded rectangle driven anticlockwise from the middle of the bottom
  // straight, a right-left-right chicane on the right-hand side, then scaled to the length.
  const double w = 1000;
  const double h = 500;
  const double r = 80;
  const double cr = 40;
  const double ca = 35.0 * kPi / 180.0;
  const double a = w - 2 * r;
  const double b = h - 2 * r;
  // Ground the chicane gains along the straight. Its arcs turn by -35, +70 and -35 degrees, so
  // heading and sideways offset come back to where they were, and the forward gain is 4 * 40 *
  // sin(35°), about 91.8. The two b_half pieces fill the rest of the 340 unit side; without this
  // the outline would not close.
  const double chicane_forward = 4 * cr * std::sin(ca);
  const double b_half = (b - chicane_forward) / 2;
  // The order is the driving order, and the pieces must turn by a full circle in total and end
  // where they began. Corner numbers have to rise along the list, since the pit lane below is
  // placed from the first and last corner found.
  const std::vector<Segment> unit = {
      {a / 2, 0, 0, 0},
      {r * kPi / 2, r, kPi / 2, 1},
      {b_half, 0, 0, 0},
      {cr * ca, cr, -ca, 2},
      {cr * 2 * ca, cr, 2 * ca, 3},
      {cr * ca, cr, -ca, 4},
      {b_half, 0, 0, 0},
      {r * kPi / 2, r, kPi / 2, 5},
      {a, 0, 0, 0},
      {r * kPi / 2, r, kPi / 2, 6},
      {b, 0, 0, 0},
      {r * kPi / 2, r, kPi / 2, 7},
      {a / 2, 0, 0, 0},
  };
  double unit_total = 0;
  for (const Segment& s : unit) unit_total += s.length;
  // Scaling lengths and radii by one factor keeps the angles, so the shape is the same at every
  // track length while the corners get tighter on a short one.
  const double scale = length_ / unit_total;

  // Corners by lap fraction.
  double at = 0;
  for (const Segment& s : unit) {
    if (s.corner > 0) {
      TrackCorner c;
      c.number = s.corner;
      c.direction = s.angle > 0 ? 1 : -1;
      c.start_pct = at / unit_total;
      c.end_pct = (at + s.length) / unit_total;
      c.apex_pct = (c.start_pct + c.end_pct) / 2;
      c.radius_m = s.radius * scale;
      corners_.push_back(c);
    }
    at += s.length;
  }
  const double last_corner_end = corners_.back().end_pct;
  // The pit lane starts 35% into the final straight and ends 60% of the way to the first corner,
  // so it spans the start line. With this outline the entry is near 0.905 and the exit near 0.088,
  // which is why lane positions have to be computed with wrapping.
  pit_entry_ = last_corner_end + 0.35 * (1.0 - last_corner_end);
  pit_exit_ = 0.6 * corners_.front().start_pct;

  // Samples every ~2 m: curvature, heading and position walked along the segments.
  const int n = std::max(1000, static_cast<int>(length_ / 2.0));
  samples_.resize(static_cast<std::size_t>(n));
  const double ds = length_ / n;
  std::size_t seg = 0;
  double seg_start = 0;  // metres
  double x0 = 0, y0 = 0, heading0 = 0;  // at the start of `seg`
  for (int i = 0; i < n; ++i) {
    const double s = i * ds;
    // Moves the segment's start pose past each piece the sample has left, using the closed form
    // for a line or an arc, so errors do not build up from sample to sample. The last segment is
    // never left, even if rounding puts a sample at its end.
    while (seg + 1 < unit.size() && s >= seg_start + unit[seg].length * scale) {
      const Segment& g = unit[seg];
      const double len = g.length * scale;
      if (g.radius == 0) {
        x0 += len * std::cos(heading0);
        y0 += len * std::sin(heading0);
      } else {
        // A left turn has a positive radius and a right turn a negative one. The same sine and
        // cosine formulas then serve both directions, with the centre of the arc on the proper
        // side.
        const double rad = g.radius * scale * (g.angle > 0 ? 1 : -1);
        x0 += rad * (std::sin(heading0 + g.angle) - std::sin(heading0));
        y0 -= rad * (std::cos(heading0 + g.angle) - std::cos(heading0));
        heading0 += g.angle;
      }
      seg_start += len;
      ++seg;
    }
    const Segment& g = unit[seg];
    const double into = s - seg_start;
    Sample& out = samples_[static_cast<std::size_t>(i)];
    if (g.radius == 0) {
      out.curvature = 0;
      // Heading is not wrapped: it grows to a full turn by the end of the lap and starts at 0
      // again on the next one.
      out.heading = heading0;
      out.x = x0 + into * std::cos(heading0);
      out.y = y0 + into * std::sin(heading0);
    } else {
      const double signed_r = g.radius * scale * (g.angle > 0 ? 1 : -1);
      const double turned = into / signed_r;
      out.curvature = 1.0 / signed_r;
      out.heading = heading0 + turned;
      out.x = x0 + signed_r * (std::sin(heading0 + turned) - std::sin(heading0));
      out.y = y0 - signed_r * (std::cos(heading0 + turned) - std::cos(heading0));
    }
  }

  // Speed along the racing line: corner limits, then acceleration and braking passes.
  constexpr double kLateral = 14.0;
  constexpr double kTop = 75.0;
  constexpr double kBrake = 12.0;
  std::vector<double> limit(samples_.size());
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const double k = std::fabs(samples_[i].curvature);
    // The corner limit follows from v² * curvature = lateral acceleration: a radius of 80 m allows
    // sqrt(14 * 80), about 33.5 m/s. Straights have no curvature to divide by and get the top
    // speed.
    limit[i] = k > 0 ? std::min(kTop, std::sqrt(kLateral / k)) : kTop;
  }
  std::vector<double> v = limit;
  const std::size_t count = v.size();
  // Caps each sample by what the car can reach from the one before, v² = u² + 2as, with
  // acceleration falling from 6 at rest to 1.8 at top speed. The lap is a loop whose speed at the
  // line is not known at first, so the pass goes round twice and the second round starts from a
  // settled value.
  for (std::size_t pass = 0; pass < 2 * count; ++pass) {
    const std::size_t i = pass % count;
    const std::size_t prev = (i + count - 1) % count;
    const double accel = 6.0 * (1.0 - 0.7 * v[prev] / kTop);
    v[i] = std::min(v[i], std::sqrt(v[prev] * v[prev] + 2 * accel * ds));
  }
  // The same idea backwards for braking: a sample may be no faster than lets the car slow to the
  // next one at 12 m/s². It runs from the end to the start because each limit depends on the
  // sample ahead.
  for (std::size_t pass = 2 * count; pass > 0; --pass) {
    const std::size_t i = (pass - 1) % count;
    const std::size_t next = (i + 1) % count;
    v[i] = std::min(v[i], std::sqrt(v[next] * v[next] + 2 * kBrake * ds));
  }
  double t = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t next = (i + 1) % count;
    Sample& out = samples_[i];
    out.speed = v[i];
    // Holds seconds since the line for now; the loop at the end divides it by the lap time to make
    // it a fraction.
    out.time_fraction = t;
    const double accel = (v[next] * v[next] - v[i] * v[i]) / (2 * ds);
    // The pedals are read back from the speed profile. Slowing by more than 0.5 m/s² is braking,
    // scaled so that the full 12 gives 1.0; a car at its limit holds part throttle in a corner,
    // about 0.68 at 33.5 m/s; anything else is full throttle.
    if (accel < -0.5) {
      out.brake = std::min(1.0, -accel / kBrake);
      out.throttle = 0;
    } else if (v[i] >= limit[i] * 0.999) {
      out.throttle = out.curvature != 0 ? 0.55 + 0.3 * v[i] / kTop : 0.97;
      out.brake = 0;
    } else {
      out.throttle = 1.0;
      out.brake = 0;
    }
    // Time over one step at the mean of its end speeds. The last sample is paired with the first,
    // so the sum covers the closed lap.
    t += ds / ((v[i] + v[next]) / 2);
    top_speed_ = std::max(top_speed_, v[i]);
  }
  reference_lap_time_ = t;
  for (Sample& s : samples_) s.time_fraction /= t;
}

// Reads the track at any lap fraction. Speed, time and position are interpolated between two
// samples; curvature, heading and pedals come from the earlier one, which also avoids blending
// headings across the line where they drop by a full turn.
Track::Sample Track::At(double pct) const {
  pct = Wrap01(pct);
  const double pos = pct * static_cast<double>(samples_.size());
  // Guards against a product that rounds up to the sample count for a fraction just below 1.
  const std::size_t i = std::min(static_cast<std::size_t>(pos), samples_.size() - 1);
  const std::size_t j = (i + 1) % samples_.size();
  const double f = pos - static_cast<double>(i);
  const Sample& a = samples_[i];
  const Sample& b = samples_[j];
  Sample out = a;
  out.speed = a.speed + (b.speed - a.speed) * f;
  // Sample 0 stores time 0, but as the end of a lap it stands for 1. Without this the time would
  // run backwards over the last interval.
  const double tb = j == 0 ? 1.0 : b.time_fraction;
  out.time_fraction = a.time_fraction + (tb - a.time_fraction) * f;
  out.x = a.x + (b.x - a.x) * f;
  out.y = a.y + (b.y - a.y) * f;
  return out;
}

// Turns a position along the pit lane, 0 at the entry and 1 at the exit, into a lap fraction.
// Halfway is about 0.905 + 0.092 = 0.996, and larger values wrap past the line.
double Track::PitLanePct(double lane_fraction) const {
  const double span = Wrap01(pit_exit_ - pit_entry_);
  return Wrap01(pit_entry_ + std::clamp(lane_fraction, 0.0, 1.0) * span);
}

// The inverse of PitLanePct, with -1 for any point outside the lane. It looks only at the place on
// the lap, so a car racing past on the main straight also gets a lane fraction; on_pit_road tells
// the two apart.
double Track::PitLaneFraction(double pct) const {
  const double span = Wrap01(pit_exit_ - pit_entry_);
  const double d = Wrap01(pct - pit_entry_);
  return d <= span ? d / span : -1.0;
}

// Gives evenly spaced points from the line onwards. The first point is not repeated at the end, so
// whoever draws it has to close the loop.
std::vector<TrackPoint> Track::Outline(int count) const {
  std::vector<TrackPoint> out;
  count = std::max(count, 4);
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double pct = static_cast<double>(i) / count;
    const Sample s = At(pct);
    out.push_back({s.x, s.y, pct});
  }
  return out;
}

// ---- RaceModel ---------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 32> kFirstNames = {
    "Lena",  "Marco", "Ana",   "Jonas", "Sofia", "Kai",    "Lucía", "Noah",
    "Emma",  "Pablo", "Mia",   "Theo",  "Zoe",   "Ivan",   "Maja",  "Owen",
    "Léa",   "Diego", "Anna",  "Finn",  "Ines",  "Sara",   "Lucas", "Eva",
    "Max",   "Ida",   "Leo",   "Alba",  "Nils",  "Vera",   "Rafa",  "Jürgen"};
constexpr std::array<const char*, 32> kLastNames = {
    "Berg",    "Rossi",   "Silva",  "Weber",   "Moreau",  "Meyer",   "García", "Larsen",
    "Fischer", "López",   "Nowak",  "Brown",   "Clark",   "Petrov",  "Kowalska", "Evans",
    "Santos",  "Nilsson", "Leroy",  "Horvat",  "Schulz",  "Holm",    "Keller", "Ruiz",
    "Olsen",   "Hahn",    "Navarro", "Vogel",  "Lang",    "Wolf",    "Sandberg", "Müller"};
constexpr std::array<const char*, 12> kCountries = {"ES", "DE", "GB", "FR", "IT", "US",
                                                    "NL", "SE", "BR", "JP", "PL", "NO"};
constexpr std::array<const char*, 5> kLicences = {"R", "D", "C", "B", "A"};

struct ClassInfo {
  const char* short_name;
  const char* car_path;
  const char* screen_name;
  std::int32_t car_id;
  std::int32_t class_id;
  std::int32_t color;
};
// Indexed by class_index, which is also the index used for the lap time factor and the class
// position counters; a fourth class would need those arrays and the clamp on classes changed as
// well.
constexpr std::array<ClassInfo, 3> kClasses = {{
    {"GT3 Class", "porsche992rgt3", "Porsche 911 GT3 R (992)", 169, 4011, 0xFFDA59},
    {"GT4 Class", "bmwm4gt4", "BMW M4 GT4", 133, 4012, 0x33CEFF},
    {"TCR Class", "audirs3lms", "Audi RS 3 LMS", 112, 4013, 0xFF5888},
}};

// One step of the SplitMix64 generator: the state moves on by a fixed odd constant and the mixing
// makes the output. Unsigned overflow is intended here.
std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

// Keeps the top 53 bits and divides by 2^53, as many as a double holds exactly, so the result is
// in [0, 1) and never 1. Each call moves the shared generator on.
double RaceModel::Random01() {
  return static_cast<double>(SplitMix(rng_) >> 11) * (1.0 / 9007199254740992.0);
}

RaceConfig ShortOvalRace(std::uint64_t seed) {
  RaceConfig race;
  race.seed = seed;
  race.cars = 2;
  race.track_length_m = 600;
  race.lap_time_s = 12;
  race.weather_change = false;
  return race;
}

RaceModel::RaceModel(const RaceConfig& config)
    : config_(config), track_(config.track_length_m, config.sectors) {
  config_.classes = std::clamp(config_.classes, 1, 3);
  config_.hz = config_.hz > 0 ? config_.hz : 60.0;
  config_.lap_time_s = config_.lap_time_s > 1 ? config_.lap_time_s : 90.0;
  // Car indexes stay within 0 to 63. Index 0 is the pace car, and a spectating player takes one
  // more after the racers, which leaves 63 or 62 for racing.
  const int max_racers = config_.player_spectating ? 62 : 63;
  config_.cars = std::clamp(config_.cars, 1, max_racers);
  if (config_.player_spectating) {
    player_idx_ = config_.cars + 1;
  } else {
    // Without a grid slot of its own the player starts mid-field: slot 10 of 20. A slot beyond the
    // field becomes the last one.
    const int slot = config_.player_grid_slot >= 1 ? std::min(config_.player_grid_slot, config_.cars)
                                                   : (config_.cars + 1) / 2;
    player_idx_ = slot;
  }
  // The roster comes first because Restart places the cars it creates and writes the session text
  // from it.
  BuildRoster();
  Restart();
}

// Creates the cars and their roster entries, both indexed by car_idx. It sets what lasts across
// restarts (class, base pace, stall, planned stop), while PlaceOnGrid resets what changes during a
// race.
void RaceModel::BuildRoster() {
  rng_ = config_.seed * 0x2545F4914F6CDD1DULL + 17;
  const int slots = config_.cars + 1 + (config_.player_spectating ? 1 : 0);
  cars_.assign(static_cast<std::size_t>(slots), RaceCar{});
  roster_.assign(static_cast<std::size_t>(slots), RosterEntry{});
  // The grid slots of the first class, then of the second (the rest are the third's).
  const int class_a = config_.classes == 2   ? (config_.cars * 11 + 19) / 20
                      : config_.classes == 3 ? (config_.cars * 9 + 19) / 20
                                             : config_.cars;
  // Both limits are cumulative and rounded up. With 20 cars, three classes end at slots 9, 15 and
  // 20, so they have 9, 6 and 5 cars; with two classes the split is 11 and 9, and this second
  // limit covers the whole field.
  const int class_b = config_.classes == 3 ? (config_.cars * 15 + 19) / 20 : config_.cars;
  for (int i = 0; i < slots; ++i) {
    RaceCar& car = cars_[static_cast<std::size_t>(i)];
    RosterEntry& d = roster_[static_cast<std::size_t>(i)];
    car.car_idx = i;
    d.car_idx = i;
    if (i == 0) {
      car.kind = CarKind::kPaceCar;
      d.pace_car = true;
      d.user_name = "Pace Car";
      d.car_number = "0";
      d.car_path = "safety pcporsche992cup";
      d.car_screen_name = "Porsche 911 Cup (992) Safety Car";
      d.car_id = 170;
      d.car_class_id = 11;
      d.car_class_color = 0xFFFFFF;
      d.user_id = -1;
      d.lic_string = "R 0.01";
      continue;
    }
    const bool spectator = config_.player_spectating && i == player_idx_;
    const int cls = spectator ? 0 : (i <= class_a ? 0 : i <= class_b ? 1 : 2);
    const ClassInfo& info = kClasses[static_cast<std::size_t>(cls)];
    car.kind = spectator ? CarKind::kSpectator : CarKind::kRacer;
    car.class_index = cls;
    // One draw supplies the name, rating, licence and country through different bit ranges, which
    // keeps the number of draws per car independent of how many such fields there are.
    const std::uint64_t pick = SplitMix(rng_);
    const char* first = kFirstNames[(pick >> 8) % kFirstNames.size()];
    const char* last = kLastNames[(static_cast<std::size_t>(i) * 7 + (pick >> 20)) % kLastNames.size()];
    d.user_name = fmt::format("{} {}", first, last);
    d.abbrev_name = fmt::format("{}, {:.1}", last, first);
    d.initials = fmt::format("{:.1}{:.1}", first, last);
    d.user_id = 300000 + i * 37;
    // Numbers do not repeat: 7 and 97 have no common factor and the index stays below 97. Car 14
    // gets 98 % 97 + 2 = 3.
    d.car_number = std::to_string((i * 7) % 97 + 2);
    d.spectator = spectator;
    d.car_path = info.car_path;
    d.car_screen_name = info.screen_name;
    d.car_id = info.car_id;
    d.car_class_id = info.class_id;
    d.car_class_short_name = info.short_name;
    d.car_class_color = info.color;
    d.class_est_lap_time = ClassLapTime(cls);
    d.irating = 1100 + static_cast<std::int32_t>((pick >> 32) % 3900);
    d.lic_string = fmt::format("{} {}.{:02}", kLicences[(pick >> 40) % kLicences.size()],
                               1 + (pick >> 44) % 4, (pick >> 48) % 100);
    d.country_code = kCountries[(pick >> 52) % kCountries.size()];
    const double class_time = ClassLapTime(cls);
    // The spread only adds time, so with a spread of 0.02 a 90 s class runs from 90 to 91.8 s. The
    // draw is made before the player's own lap time replaces it, so setting that time leaves the
    // other cars as they were.
    car.base_lap_time_s = class_time * (1.0 + config_.pace_spread * Random01());
    if (i == player_idx_ && !spectator && config_.player_lap_time_s > 0) {
      car.base_lap_time_s = config_.player_lap_time_s;
    }
    // Stalls lie between 20% and 80% of the lane, a different one for each index: car 32 stands at
    // 0.5. That leaves room to enter before the first and to leave after the last.
    car.stall_pct = track_.PitLanePct(0.2 + 0.6 * i / 64.0);
    const bool stops = i == player_idx_ ? config_.player_pit_lap > 0 : Random01() < config_.ai_pit_share;
    if (i == player_idx_) {
      car.pit_lap = config_.player_pit_lap;
    } else if (stops) {
      // Stops fall in the first half of the race (laps 2 to 6 without a lap count).
      const int span = config_.race_laps >= 3 ? std::max(1, (config_.race_laps - 2) / 2) : 5;
      car.pit_lap = 2 + static_cast<int>(Random01() * span);
    }
  }
}

// Puts each car back to its state before the start. Racers line up in index order; the pace car
// and a spectator stay out of the world with no position.
void RaceModel::PlaceOnGrid() {
  const double length = track_.length_m();
  for (RaceCar& car : cars_) {
    car.speed_mps = 0;
    car.accel_mps2 = 0;
    car.laps_completed = 0;
    car.lap = 1;
    car.lap_started_at = 0;
    car.last_lap_s = -1;
    car.best_lap_s = -1;
    car.best_lap_number = 0;
    car.on_pit_road = false;
    car.finish_position = 0;
    car.pit_stops = 0;
    car.lap_timed = true;
    car.towed = false;
    car.service_left_s = 0;
    car.refuel_left_l = 0;
    car.position = 0;
    car.class_position = 0;
    car.throttle = car.brake = car.steering = 0;
    if (car.kind != CarKind::kRacer) {
      car.in_world = false;
      car.phase = CarPhase::kGarage;
      car.surface = kSurfaceNotInWorld;
      car.distance_m = 0;
      car.lap_pct = 0;
      car.rpm = 0;
      car.gear = 0;
      continue;
    }
    car.start_position = car.car_idx;
    // The front of the grid is furthest along: of 20 cars, car 1 stands at 153 m and car 20 at 1
    // m. The remainder keeps a long grid on a short track within the first lap, matching the lap
    // number set above.
    car.distance_m = std::fmod((config_.cars - car.car_idx) * kGridGapM + 1.0, length);
    car.lap_pct = car.distance_m / length;
    car.in_world = true;
    car.surface = kSurfaceOnTrack;
    car.phase = config_.pre_green_s > 0 ? CarPhase::kGrid : CarPhase::kRacing;
    car.lap_time_s = car.base_lap_time_s;
    car.gear = 1;
    car.rpm = kGridRpm;
  }
  // A player driven by calls waits in the garage, so a restart in manual mode does not put it on
  // the grid.
  if (manual_) {
    RaceCar& p = cars_[static_cast<std::size_t>(player_idx_)];
    p.distance_m = 0;
    p.lap_pct = 0;
    p.phase = CarPhase::kGarage;
    p.in_world = false;
    p.surface = kSurfaceNotInWorld;
    p.gear = 0;
    p.rpm = 0;
  }
}

// Starts the race over with the same roster. The generator is not reseeded, so lap paces and stop
// lengths go on from where the draws had got to.
void RaceModel::Restart() {
  time_ = 0;
  steps_ = 0;
  green_at_ = config_.pre_green_s;
  leader_finished_at_ = -1;
  last_finish_at_ = -1;
  finishers_ = 0;
  caution_ = false;
  caution_until_lap_ = 0;
  // A negative state means no override, so a restart also ends one set by OverrideSession.
  override_state_ = -1;
  player_ = PlayerState{};
  player_.tank_l = config_.tank_l;
  // tank_l must not be negative, since clamp needs its bounds in order.
  player_.fuel_l = std::clamp(config_.start_fuel_l, 0.0, config_.tank_l);
  ++session_unique_id_;
  PlaceOnGrid();
  UpdatePositions();
  UpdateWeather();
  // No lap count gives this key, so the next Step rewrites the text once even if nobody has
  // crossed the line.
  results_laps_ = -1;
  player_reset_done_ = false;
  RewriteSessionInfo();
}

// Gives the pace for the next lap: within 0.3% of the car's base time, so 90 s becomes 89.73 to
// 90.27 s. The player's car makes no draw.
double RaceModel::LapPace(RaceCar& car) {
  if (car.car_idx == player_idx_) return car.lap_time_s;  // the player keeps the pace it was given
  return car.base_lap_time_s * (1.0 + 0.006 * (Random01() - 0.5));
}

void RaceModel::Step() { Step(1.0 / config_.hz); }

// Advances the race by dt seconds. The clock moves first because MoveCar counts line crossings
// back from the end of the step.
void RaceModel::Step(double dt) {
  // Written this way round to turn away NaN along with zero and negative steps; later code divides
  // by dt.
  if (!(dt > 0)) return;
  time_ += dt;
  ++steps_;
  if (time_ >= green_at_) {
    for (RaceCar& car : cars_) {
      if (car.phase == CarPhase::kGrid) {
        car.phase = CarPhase::kRacing;
        // Lap clocks start at the planned green time rather than at the end of the step that
        // passed it, so lap one does not depend on the step size.
        car.lap_started_at = green_at_;
      }
    }
  }
  for (RaceCar& car : cars_) MoveCar(car, dt);
  if (!manual_ && config_.player_reset_lap > 0 && !player_reset_done_) {
    const RaceCar& me = player_car();
    // On track (also on its way to a pit stop it has not reached the pit lane for).
    const bool on_track = me.phase == CarPhase::kRacing || (me.phase == CarPhase::kToPit && !me.on_pit_road);
    if (me.kind == CarKind::kRacer && on_track && me.lap == config_.player_reset_lap &&
        me.lap_pct >= config_.player_reset_pct) {
      // Set before the call so that the reset happens once per race, although the car can pass the
      // same point of the same lap again afterwards. It comes before UpdatePositions so that the
      // order reflects the moved car.
      player_reset_done_ = true;
      PlayerToPits();
    }
  }
  UpdatePositions();
  UpdatePlayer(dt);
  UpdateWeather();

  // The leader's caution lap: from the start of that lap to the start of the next.
  if (config_.caution_lap > 0) {
    std::int32_t leader_lap = 0;
    for (const RaceCar& car : cars_) {
      if (car.position == 1) leader_lap = car.lap;
    }
    // caution_until_lap_ is 0 before the planned caution, the lap that ends it while it runs, and
    // -1 afterwards, which stops it from coming back. A caution switched on through SetCaution
    // alone leaves it at 0, so this code does not end that one.
    if (!caution_ && caution_until_lap_ == 0 && leader_lap == config_.caution_lap) {
      SetCaution(true);
      caution_until_lap_ = config_.caution_lap + 1;
    } else if (caution_ && caution_until_lap_ > 0 && leader_lap >= caution_until_lap_) {
      SetCaution(false);
      caution_until_lap_ = -1;
    }
  }

  std::int32_t leader_laps = 0;
  for (const RaceCar& car : cars_) {
    if (car.kind == CarKind::kRacer) leader_laps = std::max(leader_laps, car.laps_completed);
  }
  // Packs both lap counts into one number to compare: leader 5 and player 4 give 5004. They stay
  // distinct as long as the player has fewer than 1000 laps.
  const std::int32_t key = leader_laps * 1000 + player_car().laps_completed;
  if (key != results_laps_) {
    results_laps_ = key;
    RewriteSessionInfo();
  }
}

// Moves one car by one step: speed from its place on the track, then stall service, pit lane
// transitions, laps completed and pedals. Each part relies on the phase left by the one before, so
// their order matters.
void RaceModel::MoveCar(RaceCar& car, double dt) {
  const double length = track_.length_m();
  const double prev_speed = car.speed_mps;
  if (!car.in_world || car.phase == CarPhase::kGarage) {
    car.speed_mps = 0;
    car.accel_mps2 = 0;
    car.throttle = car.brake = car.steering = 0;
    car.gear = 0;
    car.rpm = 0;
    return;
  }
  double v = 0;
  const Track::Sample here = track_.At(car.lap_pct);
  // Scales the reference speeds to the car's own lap time: a 100 s reference and a 90 s car give a
  // factor of 1.11 everywhere on the lap.
  const double pace = track_.reference_lap_time() / std::max(car.lap_time_s, 1.0);
  switch (car.phase) {
    case CarPhase::kGrid:
    case CarPhase::kInStall:
    case CarPhase::kGarage:
      v = 0;
      break;
    case CarPhase::kRacing:
    case CarPhase::kFinished:
    case CarPhase::kToPit:
    case CarPhase::kPitExit:
      v = here.speed * pace;
      if (caution_) v *= kCautionFactor;
      if (car.phase == CarPhase::kFinished) v *= kCoolDownFactor;
      // The pit limit comes after the caution and cool-down factors because it is a cap and not a
      // factor.
      if (car.on_pit_road) v = std::min(v, kPitLimitMps);
      break;
  }

  if (car.phase == CarPhase::kInStall) {
    if (car.refuel_left_l > 0) {
      // At 2.5 litres a second, 50 litres take 20 s. Only the player's tank is modelled; for other
      // cars the amount left is 0 and only the service time counts.
      const double add = std::min(car.refuel_left_l, kRefuelRateLps * dt);
      car.refuel_left_l -= add;
      if (car.car_idx == player_idx_) {
        player_.fuel_l = std::min(player_.tank_l, player_.fuel_l + add);
        if (player_.fuel_l >= player_.tank_l) car.refuel_left_l = 0;
      }
    }
    car.service_left_s -= dt;
    const bool automatic = car.car_idx != player_idx_ || !manual_;
    // Service and refuelling run side by side and the later one releases the car. A manual player
    // stays until PlayerPitOut or PlayerDrive. The car was given speed 0 above, so it moves off in
    // the next step.
    if (automatic && car.service_left_s <= 0 && car.refuel_left_l <= 0) {
      car.phase = CarPhase::kPitExit;
      // A tow is not a pit stop, so the planned stop, which needs a count of 0, can still follow
      // it.
      if (!car.towed) ++car.pit_stops;
      car.towed = false;
    }
  }

  const double before = car.distance_m;
  double after = before + v * dt;
  const double lane_before = track_.PitLaneFraction(car.lap_pct);
  const double pct_after = Wrap01(after / length);
  const double lane_after = track_.PitLaneFraction(pct_after);

  if (car.phase == CarPhase::kToPit) {
    // The lane is entered only from outside it: a car already past the entry goes round once.
    const bool entering = !car.on_pit_road && lane_before < 0 && lane_after >= 0;
    if (entering) {
      car.on_pit_road = true;
      v = std::min(v, kPitLimitMps);
    }
    const double stall_lane = track_.PitLaneFraction(car.stall_pct);
    // Stops the car in the step that reaches or passes its stall. The second half of the test
    // keeps a car that is already beyond the stall from being pulled back to it.
    if (car.on_pit_road && lane_after >= stall_lane && (entering || lane_before <= stall_lane)) {
      const double span_m = Wrap01(track_.pit_exit_pct() - track_.pit_entry_pct()) * length;
      // Takes back the distance driven beyond the stall. On a 3000 m track the lane is about 549
      // m, so an overshoot of 0.001 of the lane is 0.55 m. The next line keeps rounding from
      // moving the car backwards.
      after -= (lane_after - stall_lane) * span_m;
      after = std::max(after, before);
      car.phase = CarPhase::kInStall;
      v = 0;
      if (car.car_idx == player_idx_) {
        const double wanted = config_.player_refuel_l > 0 ? config_.player_refuel_l
                                                          : player_.tank_l - player_.fuel_l;
        // The automatic player takes the set amount, or fills the tank without one; a manual
        // player gets nothing until PlayerRefuel.
        car.refuel_left_l = manual_ ? 0 : std::max(0.0, wanted);
        car.service_left_s = 2.0;
      } else {
        car.refuel_left_l = 0;
        car.service_left_s = 6.0 + 4.0 * Random01();
      }
    }
  } else if (car.phase == CarPhase::kPitExit) {
    if (lane_after < 0) {
      car.on_pit_road = false;
      // A car that took its finish while leaving the pits carries on at cool-down speed and does
      // not race again.
      car.phase = car.finish_position > 0 ? CarPhase::kFinished : CarPhase::kRacing;
    }
  }

  car.distance_m = after;
  car.speed_mps = car.phase == CarPhase::kInStall ? 0 : v;
  car.accel_mps2 = (car.speed_mps - prev_speed) / dt;
  const std::int32_t new_lap = static_cast<std::int32_t>(std::floor(after / length)) + 1;
  // Loops because a large dt can cross the line more than once. Each crossing gets its own time by
  // interpolation: from 598 to 602 m on a 600 m track the line falls at f = 0.5, half-way through
  // the step.
  while (car.lap < new_lap) {
    const double line = car.lap * length;
    const double f = after > before ? std::clamp((line - before) / (after - before), 0.0, 1.0) : 1.0;
    CompleteLap(car, time_ - dt + f * dt);
  }
  // Follows the lap loop, and the surface and pedals come after it, because CompleteLap may change
  // the phase and on_pit_road.
  car.lap_pct = Wrap01(after / length);
  if (car.phase == CarPhase::kInStall) {
    car.surface = kSurfaceInPitStall;
  } else if (car.on_pit_road) {
    car.surface = kSurfaceApproachingPits;
  } else {
    car.surface = kSurfaceOnTrack;
  }
  UpdateInputs(car, prev_speed, dt);
}

// Closes the current lap at the given time, picks the pace of the next, and then decides whether
// the car finishes or heads for its planned stop.
void RaceModel::CompleteLap(RaceCar& car, double crossing_time) {
  // A lap with a tow in it has no time: the last lap reads -1 and the best one is left alone.
  // Timing resumes with the next lap.
  car.last_lap_s = car.lap_timed ? crossing_time - car.lap_started_at : -1.0;
  if (car.lap_timed && (car.best_lap_s <= 0 || car.last_lap_s < car.best_lap_s)) {
    car.best_lap_s = car.last_lap_s;
    car.best_lap_number = car.lap;
  }
  car.lap_timed = true;
  ++car.laps_completed;
  ++car.lap;
  car.lap_started_at = crossing_time;
  car.lap_time_s = LapPace(car);
  // The first racer to complete the distance ends the race, and after that each car finishes at
  // its own next crossing, however many laps it has. In a 10 lap race a car one lap down finishes
  // with 9. Places follow the order of the calls.
  if (config_.race_laps > 0 && car.kind == CarKind::kRacer && car.finish_position == 0 &&
      (leader_finished_at_ >= 0 || car.laps_completed >= config_.race_laps)) {
    if (leader_finished_at_ < 0) leader_finished_at_ = crossing_time;
    car.finish_position = ++finishers_;
    last_finish_at_ = crossing_time;
    if (car.phase == CarPhase::kRacing || car.phase == CarPhase::kToPit) {
      car.phase = CarPhase::kFinished;
      car.on_pit_road = false;
    }
    return;
  }
  const bool automatic = car.car_idx != player_idx_ || !manual_;
  if (automatic && car.kind == CarKind::kRacer && car.phase == CarPhase::kRacing &&
      car.pit_lap > 0 && car.pit_stops == 0 && car.lap == car.pit_lap) {
    // Set at the start line, which lies inside the stretch of the pit lane. The entry is already
    // behind the car, so it drives this lap and comes in near its end.
    car.phase = CarPhase::kToPit;
  }
}

// Derives pedals, steering, gear and engine speed from the car's movement; nothing here feeds back
// into its speed. dt must be positive, as it is a divisor.
void RaceModel::UpdateInputs(RaceCar& car, double prev_speed, double dt) {
  const Track::Sample s = track_.At(car.lap_pct);
  const double pace = track_.reference_lap_time() / std::max(car.lap_time_s, 1.0);
  const double v = car.speed_mps;
  if (car.phase == CarPhase::kGrid) {
    car.throttle = 0.05;
    car.brake = 0;
    car.steering = 0;
    car.gear = 1;
    car.rpm = kGridRpm;
    return;
  }
  if (car.phase == CarPhase::kInStall) {
    car.throttle = 0;
    car.brake = 0.3;
    car.steering = 0;
    car.gear = 0;
    car.rpm = kIdleRpm;
    return;
  }
  // The track's stored pedals belong to full pace, so at a reduced speed they are estimated from
  // the actual change in speed.
  if (car.on_pit_road || caution_ || car.phase == CarPhase::kFinished) {
    const double a = (v - prev_speed) / dt;
    car.throttle = a > 0.2 ? 0.6 : 0.25;
    car.brake = a < -1.0 ? std::min(1.0, -a / 12.0) : 0.0;
  } else {
    car.throttle = s.throttle;
    car.brake = s.brake;
  }
  // Keeps the sign of the curvature, positive to the left: a left turn of 80 m radius gives
  // atan(0.0325) * 12, about 0.39.
  car.steering = std::atan(2.6 * s.curvature) * 12.0;
  // Gear and engine speed from a six-speed box sized to the car's own top speed.
  const double top = track_.top_speed() * pace;
  int gear = kGears;
  double gear_top = top;
  for (int g = 1; g <= kGears; ++g) {
    // Takes the lowest gear whose top speed, less 4%, still covers v. With a top of 75 m/s, 30 m/s
    // is too fast for first (24.96) and fits second (35.57), at 8300 * 30 / 35.57, about 7000 rpm.
    const double g_top = top * (0.32 + 0.68 * (g - 1) / (kGears - 1)) * 1.04;
    if (v <= g_top * 0.96 || g == kGears) {
      gear = g;
      gear_top = g_top;
      break;
    }
  }
  car.gear = gear;
  car.rpm = std::clamp(kRedlineRpm * v / std::max(gear_top, 1.0), 2500.0, kRedlineRpm);
}

// Ranks racers that are in the world or have finished; others keep position 0. Finishers come
// first in finishing order, then the rest by distance covered, and equal distances keep index
// order.
void RaceModel::UpdatePositions() {
  std::vector<RaceCar*> order;
  for (RaceCar& car : cars_) {
    car.position = 0;
    car.class_position = 0;
    if (car.kind == CarKind::kRacer && (car.in_world || car.finish_position > 0)) order.push_back(&car);
  }
  std::stable_sort(order.begin(), order.end(), [](const RaceCar* a, const RaceCar* b) {
    if ((a->finish_position > 0) != (b->finish_position > 0)) return a->finish_position > 0;
    if (a->finish_position > 0) return a->finish_position < b->finish_position;
    return a->distance_m > b->distance_m;
  });
  std::array<int, 3> class_count = {0, 0, 0};
  const double leader_distance = order.empty() ? 0 : order.front()->distance_m;
  for (std::size_t i = 0; i < order.size(); ++i) {
    RaceCar& car = *order[i];
    car.position = static_cast<std::int32_t>(i + 1);
    car.class_position = ++class_count[static_cast<std::size_t>(car.class_index)];
    const double mps = track_.length_m() / std::max(car.base_lap_time_s, 1.0);
    // Gap to the leader as time at the car's own average speed: 100 m on a 600 m track with a 12 s
    // base lap is 2 s. It is held at 0 because a finisher can have driven further than the winner
    // by now.
    car.f2_time = i == 0 ? 0.0 : std::max(0.0, (leader_distance - car.distance_m) / mps);
  }
  // The simulator's estimate is the time its reference car of the class takes to this point of
  // the lap, the same for every car of a class wherever its own pace lies.
  for (RaceCar& car : cars_) {
    car.est_time =
        car.in_world ? track_.At(car.lap_pct).time_fraction * ClassLapTime(car.class_index) : 0;
  }
}

// Each class is 6% of the base time slower than the one before: 90, 95.4 and 100.8 s.
double RaceModel::ClassLapTime(int cls) const { return config_.lap_time_s * (1.0 + 0.06 * cls); }

// Refreshes the player's readings from the car that MoveCar has just moved. Without a racing car
// in the world the driving values are cleared, while fuel and tyre values stay.
void RaceModel::UpdatePlayer(double dt) {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  PlayerState& p = player_;
  const Track::Sample s = track_.At(car.lap_pct);
  p.x = s.x;
  p.y = s.y;
  p.yaw = s.heading;
  p.limiter = car.on_pit_road && car.phase != CarPhase::kInStall;
  p.pitstop_active = car.phase == CarPhase::kInStall && car.refuel_left_l > 0;
  if (car.kind != CarKind::kRacer || !car.in_world) {
    p.fuel_use_kg_h = 0;
    p.lat_accel = p.long_accel = 0;
    p.current_lap_time = 0;
    p.delta_ok = false;
    p.car_left_right = 0;
    return;
  }
  // Fuel burnt per metre, weighted by the throttle; one lap at race pace burns fuel_per_lap.
  const double moved = car.speed_mps * dt;
  // The division assumes a mean weight of 0.75, so a lap at that average burns exactly
  // fuel_per_lap_l. Full throttle has weight 1 and burns a third more. The 0.75 in the hourly
  // figure below is a different one: kilograms per litre, as in the session text.
  const double per_metre = config_.fuel_per_lap_l / track_.length_m() / 0.75;
  const double burn = moved * per_metre * (0.15 + 0.85 * car.throttle);
  p.fuel_l = std::max(0.0, p.fuel_l - burn);
  p.fuel_use_kg_h = dt > 0 ? burn / dt * 3600.0 * 0.75 : 0;
  p.lat_accel = car.speed_mps * car.speed_mps * s.curvature;
  p.long_accel = car.accel_mps2;
  p.current_lap_time = time_ - car.lap_started_at;
  p.delta_ok = car.best_lap_s > 0;
  // Compares with the best lap spread over the track by the reference speeds, not evenly by
  // distance. With a best of 90 s, 46 s at the half-time point reads +1.
  p.lap_delta_to_best = p.delta_ok ? p.current_lap_time - car.best_lap_s * s.time_fraction : 0;
  p.tyre_wear = std::max(0.3, 1.0 - 0.012 * (car.laps_completed - 0));
  p.tyre_temp_c = 70 + 25 * std::min(1.0, car.speed_mps / 60.0) + 6 * std::fabs(s.curvature) * 100;
  p.oil_temp_c = 92 + 12 * car.throttle;
  p.water_temp_c = 84 + 8 * car.throttle;
  // Another car within a car's length beside the player.
  p.car_left_right = 1;
  for (const RaceCar& other : cars_) {
    if (other.car_idx == player_idx_ || !other.in_world || other.kind != CarKind::kRacer) continue;
    // Works out the gap round the lap, ignoring laps between the cars, and folds it into half a
    // lap either way. At 2999 m and 6001 m on a 3000 m track the remainder is 2 m, so a lapping
    // car counts as alongside.
    double gap = std::fmod(other.distance_m - car.distance_m, track_.length_m());
    if (gap > track_.length_m() / 2) gap -= track_.length_m();
    if (gap < -track_.length_m() / 2) gap += track_.length_m();
    if (std::fabs(gap) < 4.5 && other.on_pit_road == car.on_pit_road) {
      // The model has no sideways position, so an even or odd index picks the side, which keeps it
      // steady for a given car. The first match in index order wins.
      p.car_left_right = other.car_idx % 2 == 0 ? 2 : 3;
      break;
    }
  }
}

// Computes the weather from race time alone, with no draws, so it is the same for any step size.
// With changes off the values are left as they are.
void RaceModel::UpdateWeather() {
  Weather& w = weather_;
  if (!config_.weather_change) return;
  // Changes over the race's planned length (30 minutes without a lap count).
  const double span = config_.race_laps > 0 ? config_.race_laps * config_.lap_time_s : 1800.0;
  const double f = std::clamp(time_ / span, 0.0, 1.5);
  w.air_temp_c = 22.0 + 2.0 * std::sin(f * kPi) - 3.0 * std::clamp((f - 0.5) * 2, 0.0, 1.0);
  // Rain begins at 55% of the planned length and peaks at 0.4 a little after the full length. At f
  // = 1 it is 0.36, giving wetness 4, air at 19 °C and the track at 19 + 12 - 9 = 22 °C.
  w.precipitation = std::clamp((f - 0.55) * 0.8, 0.0, 0.4);
  w.wetness = 1 + static_cast<std::int32_t>(std::floor(w.precipitation * 10));
  w.track_temp_c = w.air_temp_c + 12.0 - 25.0 * w.precipitation;
  w.humidity = 0.55 + 0.6 * w.precipitation;
  w.skies = f < 0.3 ? 1 : (f < 0.5 ? 2 : 3);
  w.wind_dir_rad = Wrap01(0.12 + 0.1 * f) * 2 * kPi;
  w.wind_vel_mps = 3.0 + 3.0 * f;
  w.air_density = 1.2 - 0.002 * (w.air_temp_c - 20);
}

// Follows the leader when the player spectates or in a replay, and falls back to the player's
// index while nobody has a position.
std::int32_t RaceModel::camera_car_idx() const {
  if (!config_.player_spectating && !replay_) return player_idx_;
  for (const RaceCar& car : cars_) {
    if (car.position == 1) return car.car_idx;
  }
  return player_idx_;
}

// An override wins over the clock. Otherwise the state is warm-up until green, racing until the
// leader finishes, then checkered until enough racers have finished or 60 s have gone by.
std::int32_t RaceModel::session_state() const {
  if (override_state_ >= 0) return override_state_;
  if (time_ < green_at_) return kSessionWarmup;
  if (leader_finished_at_ < 0) return kSessionRacing;
  int racers = 0;
  for (const RaceCar& car : cars_) racers += car.kind == CarKind::kRacer && car.in_world ? 1 : 0;
  if (finishers_ >= racers || time_ - leader_finished_at_ > 60.0) return kSessionCoolDown;
  return kSessionCheckered;
}

// Goes by session_state, comparing states by their numeric order, so new states must keep that
// order. An override replaces these flags as a whole.
std::uint32_t RaceModel::session_flags() const {
  if (override_state_ >= 0) return override_flags_;
  using namespace race_flags;
  const std::int32_t state = session_state();
  if (state < kSessionParadeLaps) return kStartHidden;
  if (state >= kSessionCheckered) return kCheckered;
  std::uint32_t flags = 0;
  if (caution_) {
    flags |= kCaution | kYellow;
  } else {
    flags |= kGreen;
    if (time_ - green_at_ < 5.0) flags |= kStartGo;
  }
  if (config_.race_laps > 0) {
    for (const RaceCar& car : cars_) {
      // White goes with the leader's last lap, and is added to the green or caution flags already
      // set.
      if (car.position == 1 && car.lap == config_.race_laps) flags |= kWhite;
    }
  }
  return flags;
}

std::int32_t RaceModel::laps_remaining() const {
  if (config_.race_laps <= 0) return -1;
  std::int32_t done = 0;
  for (const RaceCar& car : cars_) {
    if (car.kind == CarKind::kRacer) done = std::max(done, car.laps_completed);
  }
  return std::max(0, config_.race_laps - done);
}

// Counts down from the hour that the session text states as its length. Reaching 0 ends nothing
// here; the end of a race depends on laps.
double RaceModel::time_remaining() const { return std::max(0.0, 3600.0 - time_); }

bool RaceModel::done() const {
  if (leader_finished_at_ < 0 || session_state() != kSessionCoolDown) return false;
  // The cool-down begins with the last finish or 60 s after the leader, whichever is first. With
  // the winner home at 1000 s and the whole field by 1025 s, this becomes true after 1055 s.
  const double cool_down_at = std::min(leader_finished_at_ + 60.0, last_finish_at_);
  return time_ - cool_down_at > 30.0;
}

// Hands the player's car to the calls below: its planned stop, automatic refuelling, automatic
// departure and reset no longer apply, and it starts from the garage.
void RaceModel::ManualPlayer() {
  manual_ = true;
  PlayerToGarage();
}

// Takes the car out of the world but keeps its laps, distance and fuel, which PlayerDrive goes on
// from.
void RaceModel::PlayerToGarage() {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.kind != CarKind::kRacer) return;
  car.phase = CarPhase::kGarage;
  car.in_world = false;
  car.on_pit_road = false;
  car.surface = kSurfaceNotInWorld;
  car.speed_mps = 0;
  car.gear = 0;
  car.rpm = 0;
  car.throttle = car.brake = car.steering = 0;
}

// Sets the player's pace and gets the car moving from wherever it is. A time of 1 s or less
// selects the base pace, and a car already racing only changes pace.
void RaceModel::PlayerDrive(double lap_time_s) {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.kind != CarKind::kRacer) return;
  car.lap_time_s = lap_time_s > 1 ? lap_time_s : car.base_lap_time_s;
  if (car.phase == CarPhase::kGarage || car.phase == CarPhase::kGrid) {
    if (!car.in_world) ++player_placements_;
    // Puts the car on the line at the start of its current lap. Distance and lap number must
    // agree, or MoveCar would book laps that were not driven.
    car.distance_m = car.laps_completed * track_.length_m();
    car.lap = car.laps_completed + 1;
    car.lap_pct = 0;
    car.lap_started_at = time_;
    car.in_world = true;
    car.surface = kSurfaceOnTrack;
    car.phase = CarPhase::kRacing;
  } else if (car.phase == CarPhase::kInStall) {
    car.phase = CarPhase::kPitExit;
    car.towed = false;
  } else if (car.phase == CarPhase::kToPit) {
    // A planned stop can be called off only before the pit lane; inside it the car goes on to its
    // stall.
    if (!car.on_pit_road) car.phase = CarPhase::kRacing;
  }
}

// Sends the car to its stall, bringing it out of the garage first. From there it starts on the
// line, past the pit entry, so it drives nearly a lap before coming in.
void RaceModel::PlayerPitIn() {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.kind != CarKind::kRacer || car.phase == CarPhase::kInStall) return;
  if (car.phase == CarPhase::kGarage) PlayerDrive(car.lap_time_s);
  if (car.phase == CarPhase::kRacing || car.phase == CarPhase::kFinished) car.phase = CarPhase::kToPit;
}

void RaceModel::PlayerRefuel(double liters) {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.phase != CarPhase::kInStall) return;
  // Replaces any amount still to come and does not add to it, within what the tank can take; a
  // negative request becomes 0. MoveCar then does the filling.
  car.refuel_left_l = std::max(0.0, std::min(liters, player_.tank_l - player_.fuel_l));
  player_.pitstop_active = car.refuel_left_l > 0;
}

void RaceModel::PlayerPitOut() {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.phase != CarPhase::kInStall) return;
  car.refuel_left_l = 0;
  car.phase = CarPhase::kPitExit;
  if (!car.towed) ++car.pit_stops;
  car.towed = false;
}

// Places the car straight into its stall, from the track or the garage, as a tow.
void RaceModel::PlayerToPits() {
  RaceCar& car = cars_[static_cast<std::size_t>(player_idx_)];
  if (car.kind != CarKind::kRacer) return;
  if (!car.in_world || car.phase == CarPhase::kGarage || car.phase == CarPhase::kGrid) {
    car.lap = car.laps_completed + 1;
    car.lap_started_at = time_;
  }
  const double length = track_.length_m();
  // Keeps the lap number and changes only the place within that lap, so no lap is gained or lost.
  // The distance can drop when the stall lies behind the car.
  car.distance_m = (car.lap - 1 + car.stall_pct) * length;
  car.lap_pct = car.stall_pct;
  car.in_world = true;
  car.phase = CarPhase::kInStall;
  car.on_pit_road = true;
  car.surface = kSurfaceInPitStall;
  car.speed_mps = 0;
  car.accel_mps2 = 0;
  car.service_left_s = 3.0;
  car.refuel_left_l = 0;
  car.towed = true;
  // The jump makes the current lap's time meaningless, so CompleteLap will not record it.
  car.lap_timed = false;
  UpdateInputs(car, 0.0, 1.0 / config_.hz);
  ++player_placements_;
}

void RaceModel::SetCaution(bool on) { caution_ = on; }

// Fixes the reported state and flags without touching the cars, which keep moving. A negative
// state goes back to the computed ones.
void RaceModel::OverrideSession(std::int32_t state, std::uint32_t flags) {
  override_state_ = state;
  override_flags_ = flags;
}

// Text and update number change together, so a new number means new text.
void RaceModel::RewriteSessionInfo() {
  session_info_ = SessionInfoText(*this);
  ++session_info_update_;
}

// ---- Session-info text -------------------------------------------------------------------

std::string SessionInfoText(const RaceModel& model) {
  const RaceConfig& cfg = model.config();
  const Track& track = model.track();
  const Weather& w = model.weather();
  std::string out;
  out.reserve(96 * 1024);
  // Copies the text at once, so passing a temporary string from fmt::format is fine.
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  int racers = 0;
  for (const RaceCar& car : model.cars()) racers += car.kind == CarKind::kRacer ? 1 : 0;

  line("---");
  line("WeekendInfo:");
  line(" TrackName: quorvalen ring");
  line(" TrackID: 901");
  line(fmt::format(" TrackLength: {:.4f} km", track.length_m() / 1000.0));
  line(fmt::format(" TrackLengthOfficial: {:.2f} km", track.length_m() / 1000.0));
  line(" TrackDisplayName: Quorvalen Test Ring");
  line(" TrackDisplayShortName: Test Ring");
  line(" TrackConfigName: Grand Prix");
  line(" TrackCity: Valencia");
  line(" TrackCountry: Spain");
  line(fmt::format(" TrackNumTurns: {}", track.corners().size()));
  line(" TrackPitSpeedLimit: 60.00 kph");
  line(" TrackType: road course");
  line(fmt::format(" TrackSkies: {}", std::array{"Clear", "Partly Cloudy", "Mostly Cloudy", "Overcast"}
                                          [static_cast<std::size_t>(std::clamp(w.skies, 0, 3))]));
  line(fmt::format(" TrackSurfaceTemp: {:.2f} C", w.track_temp_c));
  line(fmt::format(" TrackAirTemp: {:.2f} C", w.air_temp_c));
  line(" SeriesID: 9001");
  line(" SeasonID: 5001");
  line(fmt::format(" SessionID: {}", 800000 + model.session_unique_id()));
  line(fmt::format(" SubSessionID: {}", 900000 + model.session_unique_id()));
  line(" Official: 0");
  line(" RaceWeek: 1");
  line(" EventType: Race");
  line(" Category: Road");
  line(fmt::format(" NumCarClasses: {}", cfg.classes));
  line(" WeekendOptions:");
  line(fmt::format("  NumStarters: {}", racers));
  line("  StartingGrid: single file");
  line("  IsFixedSetup: 1");
  line("  IncidentLimit: 17");
  line("");

  line("SessionInfo:");
  line(" Sessions:");
  line(" - SessionNum: 0");
  line(cfg.race_laps > 0 ? fmt::format("   SessionLaps: {}", cfg.race_laps) : "   SessionLaps: unlimited");
  line("   SessionTime: 3600.0000 sec");
  line(fmt::format("   SessionType: {}", cfg.session_type));
  line(fmt::format("   SessionName: {}", cfg.session_type == "Race" ? "RACE" : "PRACTICE"));
  std::vector<const RaceCar*> results;
  for (const RaceCar& car : model.cars()) {
    // Only racers with a completed lap and a current position are listed, so the section is
    // missing until someone has completed a lap.
    if (car.kind == CarKind::kRacer && car.laps_completed > 0 && car.position > 0) results.push_back(&car);
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const RaceCar* a, const RaceCar* b) { return a->position < b->position; });
  if (!results.empty()) {
    line("   ResultsPositions:");
    const RaceCar* fastest = nullptr;
    for (const RaceCar* car : results) {
      line(fmt::format("   - Position: {}", car->position));
      // Class positions in the text count from 0, while the overall position in this section
      // counts from 1.
      line(fmt::format("     ClassPosition: {}", car->class_position - 1));
      line(fmt::format("     CarIdx: {}", car->car_idx));
      line(fmt::format("     StartPosition: {}", car->start_position));
      line(fmt::format("     Lap: {}", car->laps_completed));
      // The start of the current lap is also the moment of the last line crossing, that is, the
      // time at which the completed laps were done.
      line(fmt::format("     Time: {:.4f}", car->lap_started_at));
      line(fmt::format("     FastestLap: {}", car->best_lap_number));
      line(fmt::format("     FastestTime: {:.4f}", car->best_lap_s));
      line(fmt::format("     LastTime: {:.4f}", car->last_lap_s));
      line(fmt::format("     LapsComplete: {}", car->laps_completed));
      line(fmt::format("     Incidents: {}", car->incidents));
      line("     ReasonOutId: 0");
      line("     ReasonOutStr: Running");
      if (fastest == nullptr || car->best_lap_s < fastest->best_lap_s) fastest = car;
    }
    line("   ResultsFastestLap:");
    // The list is not empty here, so the loop has set fastest at its first entry.
    line(fmt::format("   - CarIdx: {}", fastest->car_idx));
    line(fmt::format("     FastestLap: {}", fastest->best_lap_number));
    line(fmt::format("     FastestTime: {:.4f}", fastest->best_lap_s));
  }
  line("   ResultsAverageLapTime: -1.0000");
  line("   ResultsLapsComplete: -1");
  line("");

  // Qualifying: the grid, fastest first.
  line("QualifyResultsInfo:");
  line(" Results:");
  std::array<int, 3> class_count = {0, 0, 0};
  for (const RaceCar& car : model.cars()) {
    if (car.kind != CarKind::kRacer) continue;
    line(fmt::format(" - Position: {}", car.start_position - 1));
    // Counts within each class in index order, which is also the grid order because start_position
    // is the car's index. Both positions in this section start at 0.
    line(fmt::format("   ClassPosition: {}", class_count[static_cast<std::size_t>(car.class_index)]++));
    line(fmt::format("   CarIdx: {}", car.car_idx));
    line("   FastestLap: 2");
    line(fmt::format("   FastestTime: {:.4f}", car.base_lap_time_s - 0.8));
  }
  line("");

  // The roster is indexed by car_idx, so the player's entry exists for a spectator too.
  const RosterEntry& me = model.roster()[static_cast<std::size_t>(model.player_car_idx())];
  const RaceCar& my_car = model.player_car();
  line("DriverInfo:");
  line(fmt::format(" DriverCarIdx: {}", model.player_car_idx()));
  line(fmt::format(" DriverUserID: {}", me.user_id));
  line(fmt::format(" PaceCarIdx: {}", model.pace_car_idx()));
  line(fmt::format(" DriverCarIdleRPM: {:.3f}", kIdleRpm));
  line(fmt::format(" DriverCarRedLine: {:.3f}", kRedlineRpm));
  line(" DriverCarFuelKgPerLtr: 0.750");
  line(fmt::format(" DriverCarFuelMaxLtr: {:.3f}", cfg.tank_l));
  line(" DriverCarMaxFuelPct: 1.000");
  line(" DriverCarSLFirstRPM: 7000.000");
  line(fmt::format(" DriverCarSLShiftRPM: {:.3f}", kShiftRpm));
  line(" DriverCarSLLastRPM: 8000.000");
  line(fmt::format(" DriverCarSLBlinkRPM: {:.3f}", kBlinkRpm));
  line(fmt::format(" DriverPitTrkPct: {:.6f}", my_car.stall_pct));
  line(fmt::format(" DriverCarEstLapTime: {:.4f}", me.class_est_lap_time));
  line(" DriverSetupName: fixed.sto");
  line(" DriverSetupIsModified: 0");
  line(fmt::format(" DriverIncidentCount: {}", my_car.incidents));
  line(" Drivers:");
  for (const RosterEntry& d : model.roster()) {
    line(fmt::format(" - CarIdx: {}", d.car_idx));
    line(fmt::format("   UserName: {}", d.user_name));
    line(fmt::format("   AbbrevName: {}", d.abbrev_name));
    line(fmt::format("   Initials: {}", d.initials));
    line(fmt::format("   UserID: {}", d.user_id));
    line(fmt::format("   TeamName: {}", d.user_name));
    line(fmt::format("   CarNumber: \"{}\"", d.car_number));
    line(fmt::format("   CarNumberRaw: {}", d.car_number));
    line(fmt::format("   CarPath: {}", d.car_path));
    line(fmt::format("   CarClassID: {}", d.car_class_id));
    line(fmt::format("   CarID: {}", d.car_id));
    line(fmt::format("   CarIsPaceCar: {}", d.pace_car ? 1 : 0));
    line(fmt::format("   CarScreenName: {}", d.car_screen_name));
    line(fmt::format("   CarClassShortName: {}", d.car_class_short_name));
    // Six hex digits padded with zeros, so a colour with a small red part keeps its full width.
    line(fmt::format("   CarClassColor: 0x{:06x}", d.car_class_color));
    // This line and the country are left out when they have no value, so their absence means
    // unknown.
    if (d.class_est_lap_time > 0) line(fmt::format("   CarClassEstLapTime: {:.4f}", d.class_est_lap_time));
    line(fmt::format("   IRating: {}", d.irating));
    line(fmt::format("   LicString: {}", d.lic_string));
    line(fmt::format("   IsSpectator: {}", d.spectator ? 1 : 0));
    if (!d.country_code.empty()) line(fmt::format("   FlairShortName: {}", d.country_code));
  }
  line("");

  line("SplitTimeInfo:");
  line(" Sectors:");
  for (std::size_t i = 0; i < track.sector_starts().size(); ++i) {
    line(fmt::format(" - SectorNum: {}", i));
    line(fmt::format("   SectorStartPct: {:.6f}", track.sector_starts()[i]));
  }
  line("");

  line("CarSetup:");
  line(" UpdateCount: 1");
  line(" TiresAero:");
  line("  LeftFront:");
  line("   StartingPressure: 152 kPa");
  line(" Chassis:");
  line("  Rear:");
  line(fmt::format("   FuelLevel: {:.1f} L", cfg.start_fuel_l));
  line("");
  line("...");
  return out;
}

}  // namespace qvtest
