/*
 * Grades how much of a session context is known and fills its gaps from a cached context.
 * EvaluateCompleteness judges the track, car and session groups and derives the overall flag, the
 * quality word, the missing-field list and the source tags from them. MergeFromCache reads those
 * group flags to decide what to take over, so the live context is to be evaluated first. The merge
 * then raises flags, replaces tags and grades the whole again. Sector entries are ordered
 * separately by SortSectorsByNumber.
 */
#include "capture/sim/session_context.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace omb {

namespace {

bool TrackGroupComplete(const SessionContext& c) { return c.HasTrackIdentity(); }

// Needs an index, a matched roster row and at least one text. Index 0 counts as known; with index
// 5, a matched row and all three texts empty the group is still incomplete.
bool CarGroupComplete(const SessionContext& c) {
  return (c.player_car_idx >= 0 || c.driver_car_idx >= 0) && c.driver_row_matched &&
         (!c.driver_user_name.empty() || !c.driver_user_id.empty() ||
          !c.car_screen_name.empty());
}

// Session number 0 is valid; only negative numbers count as unknown. Either the type or the name
// is enough as text.
bool SessionGroupComplete(const SessionContext& c) {
  return c.session_num >= 0 && c.session_row_matched &&
         (!c.session_type.empty() || !c.session_name.empty());
}

// The first tag written stays: a tag set by the reader, by a merge or by an earlier evaluation is
// not overwritten, even if the flags have changed since.
void FillTag(std::string& tag, const char* value) {
  if (tag.empty()) tag = value;
}

// Reads the flags only, so they must be up to date before the call. One accepted group out of
// three gives "partial".
const char* QualityWord(const SessionContext& c) {
  if (c.accepted) return "complete";
  if (c.track_context_accepted || c.car_context_accepted || c.session_context_accepted) {
    return "partial";
  }
  return "missing";
}

}  // namespace

bool SessionContext::HasTrackIdentity() const {
  return !track_id.empty() || !track_display_name.empty() || !track_name.empty() ||
         !track_short_name.empty();
}

// Looser than the car group test: one index or one user field is enough, with no matched row
// required.
bool SessionContext::HasPlayerIdentity() const {
  return driver_car_idx >= 0 || player_car_idx >= 0 || !driver_user_name.empty() ||
         !driver_user_id.empty();
}

void SessionContext::EvaluateCompleteness() {
  // Cleared first so that repeated evaluations do not pile up duplicate entries.
  missing_fields.clear();
  track_context_accepted = TrackGroupComplete(*this);
  car_context_accepted = CarGroupComplete(*this);
  session_context_accepted = SessionGroupComplete(*this);
  accepted = track_context_accepted && car_context_accepted && session_context_accepted;

  if (!track_context_accepted) {
    // All four are empty here: the group is accepted as soon as one is set.
    if (track_id.empty()) missing_fields.emplace_back("TrackID");
    if (track_display_name.empty()) missing_fields.emplace_back("TrackDisplayName");
    if (track_name.empty()) missing_fields.emplace_back("TrackName");
    if (track_short_name.empty()) missing_fields.emplace_back("TrackNameShort");
  }
  // These checks need no enclosing test of the car or session flag, because each is the exact
  // negation of one condition in CarGroupComplete or SessionGroupComplete. After this function the
  // list is therefore empty exactly when `accepted` is true.
  if (player_car_idx < 0 && driver_car_idx < 0) missing_fields.emplace_back("CarIdx");
  if (!driver_row_matched) missing_fields.emplace_back("DriverRowMatch");
  // Any one of the three would satisfy the group, so they are reported together or not at all.
  if (driver_user_name.empty() && driver_user_id.empty() && car_screen_name.empty()) {
    missing_fields.emplace_back("UserName");
    missing_fields.emplace_back("UserID");
    missing_fields.emplace_back("CarScreenName");
  }
  if (session_num < 0) missing_fields.emplace_back("SessionNum");
  if (!session_row_matched) missing_fields.emplace_back("SessionRowMatch");
  if (session_type.empty() && session_name.empty()) {
    missing_fields.emplace_back("SessionType");
    missing_fields.emplace_back("SessionName");
  }

  // Must follow the four flag assignments above, which QualityWord reads.
  context_quality = QualityWord(*this);

  FillTag(track_resolution_source, track_context_accepted ? kSourceLive : kSourceMissing);
  if (car_context_accepted) {
    FillTag(car_resolution_source, kSourceLive);
  } else if (player_car_idx >= 0 || driver_car_idx >= 0 || !car_display_name.empty() ||
             !car_screen_name.empty() || !car_number.empty()) {
    // A car name or number without an index is enough for the partial tag, although it cannot
    // complete the group.
    FillTag(car_resolution_source, kSourceLivePartial);
  } else {
    FillTag(car_resolution_source, kSourceMissing);
  }
  // The series flag is tested for presence, not for its value. Setup has no partial state.
  FillTag(setup_resolution_source,
          (!setup_name.empty() || !setup_id.empty() || series_fixed_flag_raw.has_value())
              ? kSourceLive
              : kSourceMissing);
  if (car_context_accepted) {
    FillTag(driver_info_source, kSourceLive);
  } else if (player_car_idx < 0 && driver_car_idx < 0 && !driver_row_matched) {
    // Names do not count here: with nothing but a car number known, the car tag is partial while
    // this one is missing.
    FillTag(driver_info_source, kSourceMissing);
  } else {
    FillTag(driver_info_source, kSourceLivePartial);
  }
  FillTag(weekend_info_source, track_context_accepted ? kSourceLive : kSourceMissing);
  if (session_context_accepted) {
    FillTag(session_info_source, kSourceLive);
  } else if (session_num >= 0 || session_row_matched || !session_type.empty() ||
             !session_name.empty()) {
    FillTag(session_info_source, kSourceLivePartial);
  } else {
    FillTag(session_info_source, kSourceMissing);
  }
}

// The lvalue overload copies throughout and leaves the cache intact for further ticks.
void SessionContext::MergeFromCache(const SessionContext& cache) { MergeImpl(cache); }

void SessionContext::MergeFromCache(SessionContext&& cache) {
  // Without this return the session step could run on the object itself when only the session
  // number is known, and moving a string onto itself leaves its content unspecified.
  if (&cache == this) return;  // merging with itself changes nothing
  // The named parameter is an lvalue, so std::move is needed for MergeImpl to select moving.
  MergeImpl(std::move(cache));
}

// `take` moves out of an rvalue cache and copies from an lvalue one. It serves every member
// but the identity fields the tick compares after the merge (track id and display name, car
// display name, session name and type, the player's user name) and the scalars: those are
// always copied, so they stay readable in the cache.
template <class Cache>
void SessionContext::MergeImpl(Cache&& cache) {
  // An lvalue argument deduces Cache as a reference type and an rvalue as the plain class, which
  // is what tells copying from moving.
  constexpr bool kMove = !std::is_lvalue_reference_v<Cache>;
  auto take = [](auto& dst, auto& src) {
    if constexpr (kMove) {
      dst = std::move(src);
    } else {
      dst = src;
    }
  };

  // 1. Track group.
  if (!track_context_accepted && !HasTrackIdentity() &&
      (cache.track_context_accepted || cache.HasTrackIdentity())) {
    // The four identifying texts are known to be empty here, so plain assignment loses nothing.
    // The configuration name and the length are replaced untested, to go with the cached track;
    // the members tested below keep a live value.
    track_id = cache.track_id;
    track_display_name = cache.track_display_name;
    take(track_name, cache.track_name);
    take(track_short_name, cache.track_short_name);
    take(track_config_name, cache.track_config_name);
    track_length_m = cache.track_length_m;
    if (track_id_number < 0) track_id_number = cache.track_id_number;
    if (!track_length_official_m) track_length_official_m = cache.track_length_official_m;
    // The negated comparison also replaces a NaN, which `<= 0` would let through.
    if (!(track_pit_speed_limit_mps > 0)) {
      track_pit_speed_limit_mps = cache.track_pit_speed_limit_mps;
    }
    // The tags are assigned directly, since an evaluation has already filled them and FillTag
    // would leave them alone.
    if (cache.track_context_accepted) {
      track_context_accepted = true;
      track_resolution_source = kSourceCached;
      weekend_info_source = kSourceCached;
    }
  }

  // 2. Car and driver group.
  if (drivers.empty() && !cache.drivers.empty()) {
    // The roster alone gates this step: a live roster blocks it even when the car group is
    // incomplete. Live indices are kept (live 7, cached 3 stays 7), while the names and car texts
    // below are replaced.
    if (driver_car_idx < 0) driver_car_idx = cache.driver_car_idx;
    if (player_car_idx < 0) player_car_idx = cache.player_car_idx;
    driver_is_spectator = cache.driver_is_spectator;
    driver_user_name = cache.driver_user_name;
    take(driver_user_id, cache.driver_user_id);
    take(car_screen_name, cache.car_screen_name);
    car_display_name = cache.car_display_name;
    take(car_number, cache.car_number);
    take(car_class_name, cache.car_class_name);
    take(car_path, cache.car_path);
    take(drivers, cache.drivers);
    if (car_id < 0) car_id = cache.car_id;
    if (car_class_id < 0) car_class_id = cache.car_class_id;
    if (license_string.empty()) license_string = cache.license_string;
    // For this field "unknown" marks the unset state, so an empty string would be kept.
    if (iracing_license_class == "unknown") iracing_license_class = cache.iracing_license_class;
    // Presence is tested, so a live rating of 0 is kept.
    if (!irating) irating = cache.irating;
    if (!iracing_safety_rating) iracing_safety_rating = cache.iracing_safety_rating;
    if (!iracing_mpr) iracing_mpr = cache.iracing_mpr;
    if (pace_car_idx < 0) pace_car_idx = cache.pace_car_idx;
    if (!driver_car_sl_shift_rpm) driver_car_sl_shift_rpm = cache.driver_car_sl_shift_rpm;
    if (!driver_car_sl_blink_rpm) driver_car_sl_blink_rpm = cache.driver_car_sl_blink_rpm;
    if (!driver_car_fuel_max_ltr) driver_car_fuel_max_ltr = cache.driver_car_fuel_max_ltr;
    if (!driver_car_max_fuel_pct) driver_car_max_fuel_pct = cache.driver_car_max_fuel_pct;
    if (!driver_pit_trk_pct) driver_pit_trk_pct = cache.driver_pit_trk_pct;
    if (cache.car_context_accepted) {
      car_context_accepted = true;
      // Carried along with the group flag, because a later EvaluateCompleteness would reject the
      // group without the row match.
      driver_row_matched = cache.driver_row_matched;
      driver_info_source = kSourceCached;
      car_resolution_source = kSourceCached;
    }
  }

  // 3. Session group.
  if (!session_context_accepted && session_type.empty() && session_name.empty() &&
      (cache.session_context_accepted || cache.session_num >= 0 ||
       !cache.session_type.empty() || !cache.session_name.empty())) {
    // A live session number does not block this step. With a live 2 and no type or name, the 2
    // stays and the texts come from the cache.
    if (session_num < 0) session_num = cache.session_num;
    session_type = cache.session_type;
    session_name = cache.session_name;
    take(sim_session_id, cache.sim_session_id);
    take(subsession_id, cache.subsession_id);
    // Only reached with a roster when step 2 did not run, i.e. when the cache has none to
    // give; a moved-from roster is empty, so this never copies twice.
    if (drivers.empty()) drivers = cache.drivers;
    if (event_type.empty()) event_type = cache.event_type;
    if (iracing_discipline == "unknown") iracing_discipline = cache.iracing_discipline;
    if (iracing_road_category == "unknown") iracing_road_category = cache.iracing_road_category;
    if (weekend_info_fields.empty()) take(weekend_info_fields, cache.weekend_info_fields);
    // An evaluation that rejected the session group has left entries here, so the cached list is
    // used only when the live one was not filled. The list is not rebuilt after the merge.
    if (missing_fields.empty()) missing_fields = cache.missing_fields;
    if (series_name_raw.empty()) series_name_raw = cache.series_name_raw;
    if (series_id_raw.empty()) series_id_raw = cache.series_id_raw;
    if (!series_fixed_flag_raw) series_fixed_flag_raw = cache.series_fixed_flag_raw;
    if (!is_ranked_raw) is_ranked_raw = cache.is_ranked_raw;
    if (setup_mode == "unknown") setup_mode = cache.setup_mode;
    if (setup_name.empty()) setup_name = cache.setup_name;
    if (setup_id.empty()) setup_id = cache.setup_id;
    if (raw_setup_json.empty()) take(raw_setup_json, cache.raw_setup_json);
    if (available_variables_json.empty()) {
      take(available_variables_json, cache.available_variables_json);
    }
    // The results exist only in the text: without this a tick that does not read it again
    // would drop them, and a session closed on such a tick would be stored without them.
    if (race_results_positions.is_null()) {
      take(race_results_positions, cache.race_results_positions);
    }
    if (!player_start_position) player_start_position = cache.player_start_position;
    if (!player_finish_position) player_finish_position = cache.player_finish_position;
    if (!player_positions_gained_net) {
      player_positions_gained_net = cache.player_positions_gained_net;
    }
    if (cache.session_context_accepted) {
      session_context_accepted = true;
      // As with the driver row, the match must accompany the flag to survive another evaluation.
      session_row_matched = cache.session_row_matched;
      session_info_source = kSourceCached;
    }
  }

  // 4 and 5. Sector layout and qualifying results.
  if (sector_start_pcts.empty() && !cache.sector_start_pcts.empty()) {
    // Independent of the group flags: a missing layout is taken over even when all three live
    // groups are accepted.
    take(sector_start_pcts, cache.sector_start_pcts);
  }
  if (qualify_results.empty() && !cache.qualify_results.empty()) {
    take(qualify_results, cache.qualify_results);
  }

  // The group flags may have been raised above: grade the whole again, so that a context
  // carried over complete is reported complete rather than partial.
  accepted = track_context_accepted && car_context_accepted && session_context_accepted;
  // Comes after `accepted`, which QualityWord tests first.
  context_quality = QualityWord(*this);
}

// Sorts the half-open range [first, last) in place; a null pointer or an empty or reversed range
// is left untouched.
void SortSectorsByNumber(SectorEntry* first, SectorEntry* last) {
  if (first == nullptr || last == nullptr || last <= first) return;
  // Stability keeps entries with equal or missing numbers in their incoming order.
  std::stable_sort(first, last, [](const SectorEntry& a, const SectorEntry& b) {
    constexpr std::int32_t kNoNumber = std::numeric_limits<std::int32_t>::max();
    // A missing number compares as the largest value and so goes last: 3, none, 1 becomes 1, 3,
    // none.
    return a.sector_num.value_or(kNoNumber) < b.sector_num.value_or(kNoNumber);
  });
}

}  // namespace omb
