/*
 * Pins down the rules by which a session context is graded and topped up from an earlier one.
 * EvaluateCompleteness looks at three groups, track, car and session, and writes the missing list,
 * the accepted flags, the source tags and the overall quality. MergeFromCache fills groups that
 * the fresh context lacks from a cached one and grades the result again. The Set helpers fill one
 * group each with plain values, CompleteContext combines and grades them, and Merge runs both
 * overloads on the same input. The last test covers the ordering of sectors, which stands apart
 * from the context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/sim/session_context.h"
#include "capture/sim/sim_frame.h"

namespace {

using omb::SessionContext;
using Strings = std::vector<std::string>;

// The tests compare whole vectors, so the order in which EvaluateCompleteness reports keys matters
// as well as the keys. Four entries belong to the track, five to the car and four to the session.
const Strings kAllMissing = {"TrackID",       "TrackDisplayName", "TrackName",
                             "TrackNameShort", "CarIdx",          "DriverRowMatch",
                             "UserName",       "UserID",          "CarScreenName",
                             "SessionNum",     "SessionRowMatch", "SessionType",
                             "SessionName"};

void SetTrack(SessionContext& c) {
  c.track_id = "127";
  c.track_id_number = 127;
  c.track_display_name = "Road America";
  c.track_name = "roadamerica full";
  c.track_short_name = "Road America";
  c.track_config_name = "Full Course";
  c.track_length_m = 6515.0;
  c.track_length_official_m = 6515.0;
  c.track_pit_speed_limit_mps = 20.1167;
}

// The player index is fixed at 3 whatever the roster size, so a roster of 2 has no entry for the
// player. Grading still accepts such a context, because driver_row_matched is set here directly
// and is not worked out from drivers.
void SetCar(SessionContext& c, int roster_size) {
  c.player_car_idx = 3;
  c.driver_car_idx = 3;
  c.driver_row_matched = true;
  c.driver_user_name = "Lucia Ferrer";
  c.driver_user_id = "412233";
  c.car_screen_name = "Mazda MX-5 Cup";
  c.car_display_name = "Mazda MX-5 Cup";
  c.car_number = "17";
  c.car_class_name = "MX5 Cup";
  c.car_path = "mx5 mx52016";
  c.car_id = 67;
  c.car_class_id = 74;
  c.license_string = "A 3.45";
  c.iracing_license_class = "a";
  c.irating = 2450;
  c.iracing_safety_rating = 3.45;
  c.pace_car_idx = 0;
  c.driver_car_fuel_max_ltr = 40.0;
  for (int i = 0; i < roster_size; ++i) {
    omb::DriverEntry d;
    d.car_idx = i;
    d.user_name = "Driver Number " + std::to_string(i) + " Longname";
    d.user_id = std::to_string(100000 + i);
    d.car_number = std::to_string(i + 1);
    d.car_screen_name = "Mazda MX-5 Cup";
    d.car_name = "Mazda MX-5 Cup";
    d.car_class_name = "MX5 Cup";
    d.car_path = "mx5 mx52016";
    d.irating = 1500 + i;
    d.lic_string = "B 2.10";
    d.country_code = "es";
    d.car_class_color = 0xffda59;
    c.drivers.push_back(d);
  }
}

void SetSession(SessionContext& c) {
  c.session_num = 2;
  c.session_row_matched = true;
  c.session_type = "Race";
  c.session_name = "RACE";
  c.sim_session_id = "998877";
  c.subsession_id = "55443322";
  c.event_type = "Race";
  c.iracing_discipline = "road";
  c.weekend_info_fields = {{"TrackName", "roadamerica full"}, {"EventType", "Race"}};
  c.setup_mode = "fixed";
  c.setup_name = "baseline";
  c.raw_setup_json = R"({"Tires":{"LeftFront":{"ColdPressure":"152 kPa"}}})";
  c.available_variables_json = std::string(4000, 'v');
  // The three values agree with each other: start 5 minus finish 2 gives 3 places gained.
  c.player_start_position = 5;
  c.player_finish_position = 2;
  c.player_positions_gained_net = 3;
}

SessionContext CompleteContext(int roster_size = 20) {
  SessionContext c;
  SetTrack(c);
  SetCar(c, roster_size);
  SetSession(c);
  c.sector_start_pcts = {0.0f, 0.33f, 0.66f};
  c.qualify_results = {{3, 1}, {5, 2}};
  // Must come last, as flags, tags and quality reflect the fields as they stand at this call.
  // Without it the cache would hold data but no accepted flags, and a merge would copy names
  // without raising any.
  c.EvaluateCompleteness();
  return c;
}

// Runs the merge through both overloads and checks that they agree.
SessionContext Merge(SessionContext current, const SessionContext& cache) {
  // Both runs start from equal inputs: current is copied before it is changed, and the cache is
  // copied before it is moved from, so the caller's cache stays usable for later checks.
  SessionContext by_copy = current;
  by_copy.MergeFromCache(cache);
  SessionContext moved_cache = cache;
  current.MergeFromCache(std::move(moved_cache));
  EXPECT_EQ(by_copy, current);
  return current;
}

TEST(SessionContextRecord, DefaultsMarkEverythingMissing) {
  const SessionContext c;
  // An unset index is -1 and not 0, since 0 is a usable value: further down, session_num 0 is
  // enough to keep SessionNum off the missing list.
  for (int v : {c.session_num, c.driver_car_idx, c.player_car_idx, c.car_id, c.car_class_id,
                c.pace_car_idx, c.track_id_number}) {
    EXPECT_EQ(v, -1);
  }
  EXPECT_EQ(c.track_length_m, -1.0);
  // The pit limit is unset at 0.0, not -1; the merge accordingly replaces limits of zero or less.
  EXPECT_EQ(c.track_pit_speed_limit_mps, 0.0);
  EXPECT_EQ(c.context_quality, "missing");
  for (const std::string& s : {c.iracing_discipline, c.iracing_road_category,
                               c.iracing_license_class, c.setup_mode}) {
    EXPECT_EQ(s, "unknown");
  }
  EXPECT_TRUE(c.race_results_positions.is_null());
  const omb::SimFrame f;
  EXPECT_EQ(f.session_context_source, "fallback_default");
  EXPECT_EQ(f.observe_cam_idx, -100);
  EXPECT_EQ(f.lap, 1);
  EXPECT_EQ(f.context, c);
}

TEST(SessionContextRecord, CopyIsDeep) {
  SessionContext source = CompleteContext(4);
  source.race_results_positions = nlohmann::json::array({{{"car_idx", 3}, {"position", 2}}});
  SessionContext copy = source;
  EXPECT_EQ(copy, source);
  copy.drivers[0].user_name = "changed";
  copy.race_results_positions[0]["position"] = 9;
  EXPECT_EQ(source.drivers[0].user_name, "Driver Number 0 Longname");
  EXPECT_EQ(source.race_results_positions[0]["position"], 2);
}

TEST(EvaluateCompleteness, NothingFoundListsEveryKeyAndTagsMissing) {
  SessionContext c;
  c.EvaluateCompleteness();
  EXPECT_EQ(c.missing_fields, kAllMissing);
  EXPECT_EQ(c.context_quality, "missing");
  EXPECT_FALSE(c.accepted);
  for (const std::string& tag : {c.track_resolution_source, c.car_resolution_source,
                                 c.setup_resolution_source, c.driver_info_source,
                                 c.weekend_info_source, c.session_info_source}) {
    EXPECT_EQ(tag, "missing");
  }
}

TEST(EvaluateCompleteness, GroupTable) {
  // A single name can satisfy a whole set: track_name alone clears all four track keys,
  // driver_user_name clears UserName, UserID and CarScreenName, and session_name clears
  // SessionType as well. The car and session groups also need an index and a matched row to be
  // accepted; with only part of that they get the partial tag. Quality is "complete" with three
  // accepted groups, "partial" with one or two, and "missing" with none.
  struct Case {
    const char* name;
    void (*fill)(SessionContext&);
    Strings missing;
    const char* quality;
    bool track, car, session;
    const char* track_tag;
    const char* car_tag;
    const char* driver_tag;
    const char* session_tag;
  } cases[] = {
      {"only track name", [](SessionContext& c) { c.track_name = "Spa"; },
       {"CarIdx", "DriverRowMatch", "UserName", "UserID", "CarScreenName", "SessionNum",
        "SessionRowMatch", "SessionType", "SessionName"},
       "partial", true, false, false, "session_info_live", "missing", "missing", "missing"},
      {"matched row without names",
       [](SessionContext& c) {
         c.player_car_idx = 5;
         c.driver_row_matched = true;
       },
       {"TrackID", "TrackDisplayName", "TrackName", "TrackNameShort", "UserName", "UserID",
        "CarScreenName", "SessionNum", "SessionRowMatch", "SessionType", "SessionName"},
       "missing", false, false, false, "missing", "session_info_live_partial",
       "session_info_live_partial", "missing"},
      {"names without a matched row",
       [](SessionContext& c) {
         // The driver index stands in for the player index, which is still -1, so CarIdx is not
         // reported missing.
         c.driver_car_idx = 2;
         c.driver_user_name = "Ana";
       },
       {"TrackID", "TrackDisplayName", "TrackName", "TrackNameShort", "DriverRowMatch",
        "SessionNum", "SessionRowMatch", "SessionType", "SessionName"},
       "missing", false, false, false, "missing", "session_info_live_partial",
       "session_info_live_partial", "missing"},
      {"car number only", [](SessionContext& c) { c.car_number = "17"; },
       {"TrackID", "TrackDisplayName", "TrackName", "TrackNameShort", "CarIdx",
        "DriverRowMatch", "UserName", "UserID", "CarScreenName", "SessionNum",
        "SessionRowMatch", "SessionType", "SessionName"},
       "missing", false, false, false, "missing", "session_info_live_partial", "missing",
       "missing"},
      {"session without a matched row",
       [](SessionContext& c) {
         c.session_num = 0;
         c.session_name = "PRACTICE";
       },
       {"TrackID", "TrackDisplayName", "TrackName", "TrackNameShort", "CarIdx",
        "DriverRowMatch", "UserName", "UserID", "CarScreenName", "SessionRowMatch"},
       "missing", false, false, false, "missing", "missing", "missing",
       "session_info_live_partial"},
      {"track and session, no car",
       [](SessionContext& c) {
         SetTrack(c);
         SetSession(c);
       },
       {"CarIdx", "DriverRowMatch", "UserName", "UserID", "CarScreenName"}, "partial", true,
       false, true, "session_info_live", "missing", "missing", "session_info_live"},
      {"all three groups",
       [](SessionContext& c) {
         SetTrack(c);
         SetCar(c, 2);
         SetSession(c);
       },
       {}, "complete", true, true, true, "session_info_live", "session_info_live",
       "session_info_live", "session_info_live"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SessionContext c;
    k.fill(c);
    c.EvaluateCompleteness();
    EXPECT_EQ(c.missing_fields, k.missing);
    EXPECT_EQ(c.context_quality, k.quality);
    EXPECT_EQ(c.track_context_accepted, k.track);
    EXPECT_EQ(c.car_context_accepted, k.car);
    EXPECT_EQ(c.session_context_accepted, k.session);
    EXPECT_EQ(c.accepted, k.track && k.car && k.session);
    EXPECT_EQ(c.track_resolution_source, k.track_tag);
    // The weekend tag equals the track tag in every row, whereas the driver tag can differ from
    // the car tag: a car number alone makes the car tag partial and leaves the driver tag
    // "missing".
    EXPECT_EQ(c.weekend_info_source, k.track_tag);
    EXPECT_EQ(c.car_resolution_source, k.car_tag);
    EXPECT_EQ(c.driver_info_source, k.driver_tag);
    EXPECT_EQ(c.session_info_source, k.session_tag);
  }
}

TEST(EvaluateCompleteness, SetupTagAndPresetTagsAreKept) {
  SessionContext c;
  // A flag of false still counts as setup information; its presence, not its value, moves the tag
  // from "missing" to live.
  c.series_fixed_flag_raw = false;
  // A tag already set is kept, even though the car group here is empty and would otherwise be
  // tagged "missing".
  c.car_resolution_source = "session_info_cached";
  c.EvaluateCompleteness();
  EXPECT_EQ(c.setup_resolution_source, "session_info_live");
  EXPECT_EQ(c.car_resolution_source, "session_info_cached");

  // Evaluating again refreshes the list instead of appending to it.
  c.EvaluateCompleteness();
  EXPECT_EQ(c.missing_fields, kAllMissing);
}

TEST(MergeFromCache, TickWithoutReparseRestoresACompleteContext) {
  SessionContext cache = CompleteContext();
  cache.race_results_positions = nlohmann::json::array({{{"car_idx", 3}, {"position", 2}}});
  SessionContext fresh;  // what a tick without a new text starts from
  // Indices alone do not make a group count as filled, so the car and session groups are still
  // taken from the cache.
  fresh.player_car_idx = 3;
  fresh.driver_car_idx = 3;
  fresh.session_num = 2;

  const SessionContext merged = Merge(fresh, cache);
  EXPECT_TRUE(merged.track_context_accepted);
  EXPECT_TRUE(merged.car_context_accepted);
  EXPECT_TRUE(merged.session_context_accepted);
  // Graded again after the merge: a carried-over complete context stays complete.
  EXPECT_TRUE(merged.accepted);
  EXPECT_EQ(merged.context_quality, "complete");
  EXPECT_EQ(merged.track_resolution_source, "session_info_cached");
  EXPECT_EQ(merged.weekend_info_source, "session_info_cached");
  EXPECT_EQ(merged.driver_info_source, "session_info_cached");
  EXPECT_EQ(merged.car_resolution_source, "session_info_cached");
  EXPECT_EQ(merged.session_info_source, "session_info_cached");
  EXPECT_TRUE(merged.setup_resolution_source.empty());  // never touched by the merge
  // The results live only in the text: a tick that does not read it again keeps them, so a
  // session closed on such a tick is stored with its results.
  EXPECT_EQ(merged.race_results_positions, cache.race_results_positions);

  // Everything of substance came across.
  EXPECT_EQ(merged.drivers, cache.drivers);
  EXPECT_EQ(merged.track_display_name, "Road America");
  EXPECT_EQ(merged.track_pit_speed_limit_mps, cache.track_pit_speed_limit_mps);
  EXPECT_EQ(merged.driver_user_name, "Lucia Ferrer");
  EXPECT_EQ(merged.irating, 2450);
  EXPECT_EQ(merged.session_type, "Race");
  EXPECT_EQ(merged.weekend_info_fields, cache.weekend_info_fields);
  EXPECT_EQ(merged.raw_setup_json, cache.raw_setup_json);
  EXPECT_EQ(merged.available_variables_json, cache.available_variables_json);
  EXPECT_EQ(merged.player_positions_gained_net, 3);
  EXPECT_EQ(merged.sector_start_pcts, cache.sector_start_pcts);
  EXPECT_EQ(merged.qualify_results, cache.qualify_results);

  // A second tick merging with the first tick's result is just as complete.
  EXPECT_EQ(Merge(SessionContext{}, merged).context_quality, "complete");

  // A text read again brings its own results (none yet in a new session): the old session's
  // are not carried into it.
  SessionContext reparsed;
  SetSession(reparsed);
  reparsed.session_type = "Qualify";
  EXPECT_TRUE(Merge(reparsed, cache).race_results_positions.is_null());
}

TEST(MergeFromCache, MovingKeepsTheCacheIdentityReadable) {
  SessionContext cache = CompleteContext(64);
  const SessionContext before = cache;
  SessionContext fresh;
  // The rvalue overload may take over storage such as the roster's, but it has to leave the
  // identity fields below intact in the cache. Nothing is checked about the cache's other fields,
  // so do not count on them after a move.
  fresh.MergeFromCache(std::move(cache));
  EXPECT_EQ(fresh.drivers.size(), 64u);
  // What the tick compares after the merge is still there.
  EXPECT_EQ(cache.track_id, before.track_id);
  EXPECT_EQ(cache.track_display_name, before.track_display_name);
  EXPECT_EQ(cache.car_display_name, before.car_display_name);
  EXPECT_EQ(cache.session_name, before.session_name);
  EXPECT_EQ(cache.session_type, before.session_type);
  EXPECT_EQ(cache.driver_user_name, before.driver_user_name);
  EXPECT_EQ(cache.player_car_idx, before.player_car_idx);
  EXPECT_TRUE(cache.accepted);
}

TEST(MergeFromCache, NewRosterKeepsItsOwnPlayerAndTakesTheTrack) {
  const SessionContext cache = CompleteContext();
  SessionContext fresh;
  SetCar(fresh, 3);
  fresh.driver_user_name = "Nuevo Piloto";
  fresh.player_car_idx = 1;
  fresh.driver_car_idx = 1;
  // Grading first gives the car group its flag and live tag, and marks the track and session tags
  // "missing". The merge has to replace those "missing" tags with "session_info_cached" and not
  // treat them as already set.
  fresh.EvaluateCompleteness();
  ASSERT_EQ(fresh.context_quality, "partial");

  const SessionContext merged = Merge(fresh, cache);
  EXPECT_EQ(merged.track_name, cache.track_name);
  EXPECT_EQ(merged.track_resolution_source, "session_info_cached");
  // Roster and player travel together: the 3 fresh drivers and index 1 stay, and none of the
  // cache's 20 drivers nor its index 3 is mixed in.
  EXPECT_EQ(merged.drivers.size(), 3u);
  EXPECT_EQ(merged.driver_user_name, "Nuevo Piloto");
  EXPECT_EQ(merged.player_car_idx, 1);
  EXPECT_EQ(merged.driver_info_source, "session_info_live");
  EXPECT_EQ(merged.session_info_source, "session_info_cached");
  EXPECT_TRUE(merged.accepted);
  EXPECT_EQ(merged.context_quality, "complete");
}

TEST(MergeFromCache, TrackGroupRules) {
  {
    SCOPED_TRACE("cache without track identity gives nothing");
    SessionContext cache;
    // Length and limit do not identify a track, so the group counts as empty in the cache and both
    // fields keep their defaults.
    cache.track_length_m = 4000;
    cache.track_pit_speed_limit_mps = 22;
    const SessionContext merged = Merge(SessionContext{}, cache);
    EXPECT_EQ(merged.track_length_m, -1.0);
    EXPECT_EQ(merged.track_pit_speed_limit_mps, 0.0);
    EXPECT_FALSE(merged.track_context_accepted);
    EXPECT_EQ(merged.context_quality, "missing");
  }
  {
    SCOPED_TRACE("unaccepted cache names are copied without raising the flag");
    SessionContext cache;
    // This cache is never graded, so its accepted flag is still false; the merge carries that
    // state over and does not work out acceptance from the name.
    cache.track_name = "Spa";
    const SessionContext merged = Merge(SessionContext{}, cache);
    EXPECT_EQ(merged.track_name, "Spa");
    EXPECT_FALSE(merged.track_context_accepted);
    EXPECT_TRUE(merged.track_resolution_source.empty());
  }
  struct LimitCase {
    double current, cached, expected;
  } limits[] = {{0.0, 20.0, 20.0}, {-3.0, 20.0, 20.0}, {16.0, 20.0, 16.0}};
  for (const LimitCase& k : limits) {
    SessionContext cache;
    SetTrack(cache);
    cache.track_pit_speed_limit_mps = k.cached;
    cache.EvaluateCompleteness();
    SessionContext fresh;
    // Zero and negative limits count as unset and give way to the cached 20; a positive 16 is kept
    // even though the track names come from the cache.
    fresh.track_pit_speed_limit_mps = k.current;
    // A number alone does not make the track group filled, so the cached group is still taken, yet
    // the number itself is kept over the cache's 127.
    fresh.track_id_number = 9;
    const SessionContext merged = Merge(fresh, cache);
    EXPECT_EQ(merged.track_pit_speed_limit_mps, k.expected) << k.current;
    EXPECT_EQ(merged.track_id_number, 9);
    EXPECT_EQ(merged.track_context_accepted, true);
    // Only the track group came across.
    EXPECT_EQ(merged.context_quality, "partial");
    EXPECT_FALSE(merged.accepted);
  }
}

TEST(MergeFromCache, OwnGroupsAreNotOverwritten) {
  const SessionContext cache = CompleteContext();
  SessionContext fresh;
  // One name is enough for the track group to count as the context's own, and likewise for the
  // session group. Such a group is left whole, so its gaps stay empty and a cached display name is
  // not paired with "Spa".
  fresh.track_short_name = "Spa";
  fresh.session_name = "QUALIFY";
  fresh.sector_start_pcts = {0.0f, 0.5f};
  fresh.EvaluateCompleteness();
  const SessionContext merged = Merge(fresh, cache);
  EXPECT_EQ(merged.track_short_name, "Spa");
  EXPECT_TRUE(merged.track_display_name.empty());
  EXPECT_EQ(merged.session_name, "QUALIFY");
  EXPECT_TRUE(merged.session_type.empty());
  EXPECT_EQ(merged.session_num, -1);
  EXPECT_EQ(merged.sector_start_pcts, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(merged.drivers, cache.drivers);  // the car group was still empty
  EXPECT_EQ(merged.car_context_accepted, true);
  EXPECT_FALSE(merged.session_context_accepted);
  EXPECT_EQ(merged.context_quality, "partial");
}

TEST(MergeFromCache, MergingWithItselfChangesNothing) {
  for (SessionContext c : {CompleteContext(), SessionContext{}}) {
    const SessionContext before = c;
    // Source and target are the same object, so the merge must not clear or move a field before it
    // has read it. The live tags must also stay as they are and not turn into cached ones.
    c.MergeFromCache(c);
    EXPECT_EQ(c, before);
    c.MergeFromCache(std::move(c));
    EXPECT_EQ(c, before);
  }
}

TEST(SortSectorsByNumber, NumberedFirstThenUnnumberedInInputOrder) {
  using S = omb::SectorEntry;
  // std::optional orders an empty value before any number, so a plain comparison of the numbers
  // would put the unnumbered sectors first. The two entries numbered 1 keep their input order, 0.0
  // before 0.05.
  std::vector<S> sectors = {{3, 0.6}, {std::nullopt, 0.91}, {1, 0.0},
                            {std::nullopt, 0.92}, {2, 0.3}, {1, 0.05}};
  omb::SortSectorsByNumber(sectors.data(), sectors.data() + sectors.size());
  const std::vector<S> expected = {{1, 0.0}, {1, 0.05}, {2, 0.3},
                                   {3, 0.6}, {std::nullopt, 0.91}, {std::nullopt, 0.92}};
  EXPECT_EQ(sectors, expected);
  omb::SortSectorsByNumber(sectors.data(), sectors.data());  // empty range
  EXPECT_EQ(sectors, expected);
}

}  // namespace
