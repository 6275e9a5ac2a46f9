#include "capture/engine/capture_gate.h"

#include <algorithm>
#include <cmath>

#include "capture/sim/runtime_context.h"
#include "capture/sim/car_class_map.h"
#include "platform/clock.h"
#include "platform/numeric.h"
#include "platform/text.h"

namespace omb {
namespace {

constexpr double kSessionResetSeconds = 10.0;
// How far the origin of the simulator's lap clock (ClockOrigin) must move on to count as the
// clock started again. It moves on by a whole lap's length then, and otherwise stays put to
// within the clock's float rounding (a few microseconds in the simulator's own files).
constexpr double kClockRestart = 1e-3;
// How much longer than the simulator's tick a step between two ticks read may be and still be
// one tick (session times are the simulator's own, exact to far less than this).
constexpr double kOneTickSlack = 1.5;

bool IsActive(const SimFrame& f, const CaptureSettings& s) {
  // Speed and rpm of a watched car, for a user without a car of his own, are not his activity.
  const bool own_motion = !f.watched_car_values && (f.speed_kmh >= s.speed_start_kmh || f.rpm >= 1200);
  return f.sdk_running || f.on_track || own_motion || f.throttle >= 0.02 || f.brake >= 0.02;
}

// A race that has not seen the green flag yet.
bool IsWaitingForGreen(const SimFrame& f) {
  const std::string& type = f.context.session_type;
  constexpr std::string_view kRace = "race";
  if (type.size() != kRace.size() ||
      !std::equal(type.begin(), type.end(), kRace.begin(),
                  [](char a, char b) { return platform::AsciiToLower(a) == b; })) {
    return false;
  }
  if (f.session_state >= 3) return false;
  const std::int64_t flags = platform::saturating_round<std::int64_t>(f.session_flags);
  return !(flags > 0 && (flags & 0x4) != 0);
}

// The car is just past the line on this frame.
bool JustPastTheLine(const SimFrame& f) {
  return f.lap_dist_pct >= 0.0 && f.lap_dist_pct < kLapStartWindow;
}

// Whether a capture that begins on this frame sees its lap from the start: the car is on
// track just past the line. A lap joined under way would be recorded as a part of a lap timed
// as a whole one; so would a lap joined in the pits, wherever they lie on the lap.
bool CaptureSeesLapStart(const SimFrame& f, const LapState& lap) {
  return !lap.started_in_pits && JustPastTheLine(f);
}

std::int32_t PlayerCarIndex(const SessionContext& c) {
  return c.player_car_idx >= 0 ? c.player_car_idx : c.driver_car_idx;
}

// Where the simulator's clock of the lap under way counts from: the session time at which it
// read 0. The clock runs with the session time, so its origin stays put until the clock starts
// again from the line (with the lap's verdict), and then moves on to the line. Empty without a
// clock, or with one that is no number.
std::optional<double> ClockOrigin(const SimFrame& f) {
  if (!f.current_lap_time || !std::isfinite(*f.current_lap_time) || !std::isfinite(f.session_time)) {
    return std::nullopt;
  }
  return f.session_time - *f.current_lap_time;
}

// Why a lap is not valid when the capture cannot read the simulator's verdict for it (it did
// not see the lap's end) or needs none (a reset): a reset, then a start the capture did not
// see, come before the end it did not see.
const char* UnjudgedLapReason(bool reset, bool start_seen) {
  if (reset) return kLapReset;
  if (!start_seen) return kLapStartNotSeen;
  return kLapEndNotSeen;
}

}  // namespace

const char* LapKindName(LapKind kind) {
  switch (kind) {
    case LapKind::outlap: return "outlap";
    case LapKind::inlap: return "inlap";
    case LapKind::pit_lap: return "pit_lap";
    case LapKind::normal: break;
  }
  return "normal";
}

LapObservation LapObservation::FromFrame(const SimFrame& f) {
  LapObservation o;
  o.session_time = f.session_time;
  o.lap = std::max(f.lap, 1);
  o.player_car_idx = PlayerCarIndex(f.context);
  o.on_pit_road = f.on_pit_road;
  o.track_surface = f.player_track_surface.value_or(3);
  o.speed_kmh = f.speed_kmh;
  o.on_track_car = f.on_track_car;
  o.replay = f.replay_active;
  return o;
}

void LapState::Begin(const LapObservation& o) {
  entered_pits = false;
  exited_pits = false;
  pit_entry_time = -1.0;
  pit_exit_time = -1.0;
  started_in_pits = false;
  if (o.on_pit_road || o.track_surface == 1 || o.track_surface == 2) {
    started_in_pits = true;
    last_pit_transition_time = o.session_time;
  }
}

void LapState::Observe(const LapObservation& o) {
  const bool broken =
      active && (o.player_car_idx != player_car_idx || o.session_time < last_session_time - 1e-6 ||
                 o.lap < lap || o.lap > lap + 1);
  if (o.replay || !o.on_track_car || broken) {
    Reset();
    return;
  }
  if (!active) {
    active = true;
    last_on_pit_road = o.on_pit_road;
    if (o.on_pit_road) last_pit_transition_time = o.session_time;
  } else if (!last_on_pit_road && o.on_pit_road) {
    entered_pits = true;
    pit_entry_time = o.session_time;
    last_pit_transition_time = o.session_time;
  } else if (last_on_pit_road && !o.on_pit_road) {
    if (o.speed_kmh > 5.0 && o.session_time - last_pit_transition_time >= 1.0) {
      exited_pits = true;
      pit_exit_time = o.session_time;
    } else {
      // Rolled off pit road without really leaving it: the entry does not count.
      entered_pits = false;
      pit_entry_time = -1.0;
    }
  }
  last_on_pit_road = o.on_pit_road;
  player_car_idx = o.player_car_idx;
  last_session_time = o.session_time;
  lap = o.lap;
}

LapKind LapState::Kind() const {
  if (entered_pits && exited_pits) return LapKind::pit_lap;
  if (started_in_pits && !exited_pits) return LapKind::pit_lap;
  if (exited_pits || started_in_pits) return LapKind::outlap;
  if (entered_pits) return LapKind::inlap;
  return LapKind::normal;
}

void CaptureStateMachine::Remember(const SimFrame& f) {
  last_frame_.have = true;
  last_frame_.session_time = f.session_time;
  last_frame_.lap = f.lap;
  if (last_frame_.context_source != f.session_context_source) {
    last_frame_.context_source = f.session_context_source;
  }
  // The context is large (roster, variable catalogue): it is copied only when it changed. The
  // reader's revision says so without looking at it; a frame without one is compared.
  const std::uint64_t revision = f.context_revision;
  if (last_frame_.context && revision != 0 && revision == last_frame_.context_revision) return;
  if (!last_frame_.context || revision != 0 || !(*last_frame_.context == f.context)) {
    last_frame_.context = std::make_shared<const SessionContext>(f.context);
  }
  last_frame_.context_revision = revision;
}

void CaptureStateMachine::Update(const SimFrame& f, const CaptureSettings& s,
                                 const CaptureClosedCallback& on_closed) {
  const auto now = platform::SteadyNow();
  // A frame that is not connected (the simulator gone, or its memory unreadable while its
  // process still runs, as it is for a moment after it quits) holds only defaults: session
  // time 0, an empty context. It is a disconnect, and it never becomes the last frame a
  // close works with. Only a close on disconnect reads the last frame, and only an open
  // capture closes: the frame is kept while a capture is open (and from its opening tick on).
  const bool connected = f.process_running && f.connected;
  if (connected && open_) Remember(f);

  if (!connected) {
    LogGateChange(kGateProcessOff, f);
    if (open_) CloseCapture(s, kCloseDisconnect, nullptr, on_closed);
    return;
  }
  if (f.replay_active && !s.capture_replay) {
    LogGateChange(kGateReplayBlocked, f);
    if (open_) CloseCapture(s, kCloseReplay, &f, on_closed);
    return;
  }
  const bool waiting = IsWaitingForGreen(f);
  if (open_ && waiting) {
    LogGateChange(kGateRaceWaitingGreen, f);
    CloseCapture(s, kClosePreGreen, &f, on_closed);
    return;
  }

  const bool active = IsActive(f, s);
  // Only a running simulator car opens a capture: activity alone (a replay, the garage with
  // the engine running) would open one that the sdk-stop rule below closes on the same tick.
  // A blank tick holds no lap to open it on.
  if (!open_ && active && !waiting && f.sdk_running && !f.lap_blank) {
    OpenCapture(f, s, std::max(f.lap, 1));
    last_activity_ = now;
  }
  LogGateChange(active ? kGateOpen : kGateClosed, f);
  if (!open_) return;

  if (f.sdk_running) {
    last_activity_ = now;
    // Idle stop: the activity time was refreshed just above, so only a limit below one
    // millisecond could be reached; a limit of 0 ms or less is off.
    const std::int64_t limit_ms = platform::saturating_cast<std::int64_t>(s.idle_stop_seconds * 1000.0);
    const auto idle_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity_).count();
    if (limit_ms > 0 && idle_ms >= limit_ms) {
      CloseCapture(s, kCloseIdleStop, &f, on_closed);
      return;
    }
  }

  if (last_session_time_ >= 0 && last_session_time_ > f.session_time + kSessionResetSeconds) {
    CloseCapture(s, kCloseSessionReset, &f, on_closed);
    return;
  }

  if (f.lap_blank) {
    // The car is being put back in its pit stall: no lap change, no sample (the tick holds
    // no position). The lap under way goes on from the stall and is not a lap the simulator
    // times.
    lap_reset_ = true;
    last_session_time_ = f.session_time;
    if (!f.sdk_running) CloseCapture(s, kCloseSdkStop, &f, on_closed);
    return;
  }

  const bool verdict_outstanding = pending_.has_value();
  if (pending_) SettlePendingLap(&f);
  const LapObservation obs = LapObservation::FromFrame(f);
  if (current_lap_ > 0 && current_lap_ != f.lap) ChangeLap(f, obs, verdict_outstanding);
  lap_state_.Observe(obs);
  if (previous_ && f.session_time > previous_->session_time) {
    const double step = f.session_time - previous_->session_time;
    if (tick_seconds_ <= 0 || step < tick_seconds_) tick_seconds_ = step;
  }
  previous_ = PreviousTick{f.session_time, f.lap_dist_pct, f.last_lap_time, ClockOrigin(f)};

  if (!f.sdk_running) {
    CloseCapture(s, kCloseSdkStop, &f, on_closed);
    return;
  }

  // Sample decision.
  const double t = f.session_time;
  if (have_sample_) {
    const Sample& p = last_sample_;
    if (t <= p.session_time + 1e-6) {
      last_session_time_ = t;
      return;
    }
    const double period = 1.0 / std::max(s.max_write_hz, 1.0);
    if (f.lap == p.lap && f.gear == p.gear && !(f.lap_dist_pct < p.lap_dist_pct - 0.01) &&
        t - p.session_time < period) {
      const bool moved = std::fabs(f.lap_dist_pct - p.lap_dist_pct) >= 0.0005 ||
                         std::fabs(f.lap_dist - p.lap_dist) >= 0.5 ||
                         std::fabs(f.speed_kmh - p.speed_kmh) >= 0.35 ||
                         std::fabs(f.throttle - p.throttle) >= 0.008 ||
                         std::fabs(f.brake - p.brake) >= 0.008 ||
                         std::fabs(f.clutch - p.clutch) >= 0.008 ||
                         std::fabs(f.steering - p.steering) >= 0.01 ||
                         std::fabs(f.rpm - p.rpm) >= 15;
      if (!moved) {
        last_session_time_ = t;
        return;
      }
    }
  }
  if (store_ && !local_session_id_.empty() && !current_lap_id_.empty() &&
      store_->InsertLapSample(local_session_id_, current_lap_id_, lap_sample_index_, f)) {
    ++sample_count_;
    ++lap_sample_index_;
  }
  last_sample_ = Sample{t,           f.lap,      f.lap_dist_pct, f.lap_dist, f.speed_kmh, f.throttle,
                        f.brake,     f.clutch,   f.steering,     f.rpm,      f.gear};
  have_sample_ = true;
  last_session_time_ = t;
}

void CaptureStateMachine::ChangeLap(const SimFrame& f, const LapObservation& obs,
                                    bool verdict_outstanding) {
  if (f.lap > current_lap_ + 1) {
    // The counter moved on by more than one: the capture was held up through the line out of
    // this lap and at least one more. The last lap time it reads now is a later lap's (or
    // this one's, or the lap before's: it cannot tell), so the lap ends not valid; the laps it
    // never saw get no row.
    if (pending_) SettlePendingLap(nullptr);
    if (store_) {
      store_->CloseLap(current_lap_id_, f.session_time, false,
                       UnjudgedLapReason(lap_reset_, lap_start_seen_),
                       LapKindName(lap_state_.Kind()), std::nullopt);
    }
    ++completed_laps_;
  } else if (f.lap > current_lap_) {
    // The line: the lap is completed. Its time and validity come from the simulator, which
    // gives them some ticks later. A lap still waiting from an earlier line gets no more.
    if (pending_) SettlePendingLap(nullptr);
    // The clock's origin that the verdict moves on. The simulator's clock runs on through the
    // line; one started again on the line's tick itself gives no verdict, so when the capture
    // read on to this tick from the one before it, this tick's origin is the one. A capture
    // held up over the line (the step from the last tick it read is more than one of the
    // simulator's) may read the verdict with the line, the clock already started again: the
    // origin it read last before the line is the one then.
    const bool line_tick_read = !previous_ || tick_seconds_ <= 0 ||
                                f.session_time - previous_->session_time < kOneTickSlack * tick_seconds_;
    std::optional<double> origin = ClockOrigin(f);
    if (!line_tick_read && previous_->clock_origin) origin = previous_->clock_origin;
    pending_ = PendingLap{current_lap_id_,
                          current_lap_,
                          f.session_time,
                          previous_ ? previous_->last_lap_time : f.last_lap_time,
                          origin,
                          lap_start_seen_,
                          lap_reset_,
                          verdict_outstanding,
                          LapKindName(lap_state_.Kind())};
    ++completed_laps_;
  } else if (store_) {
    // The counter went back: the lap is given up, not completed.
    store_->CloseLap(current_lap_id_, f.session_time, false, kLapCounterBack,
                     LapKindName(lap_state_.Kind()), std::nullopt);
  }
  // The next lap's start was watched when the counter moved on by one between the tick before
  // and this one, with the car wrapping from the end of the lap to its start (the fraction
  // can be a little below 0 there). A counter set back, laps skipped, or a counter moving
  // without the car crossing the line is not a crossing the capture watched.
  lap_start_seen_ = f.lap == current_lap_ + 1 && previous_ &&
                    previous_->lap_dist_pct - f.lap_dist_pct > 0.5;
  lap_reset_ = false;
  next_sample_index_[current_lap_] = lap_sample_index_;
  current_lap_ = std::max(f.lap, 1);
  const auto next = next_sample_index_.find(current_lap_);
  lap_sample_index_ = next == next_sample_index_.end() ? 0 : next->second;
  current_lap_id_ = store_ ? store_->OpenLap(local_session_id_, current_lap_, f.session_time)
                           : std::string();
  lap_state_.Begin(obs);
  // The simulator may give the lap's time on the very tick of the line.
  if (pending_) SettlePendingLap(&f);
}

void CaptureStateMachine::SettlePendingLap(const SimFrame* f) {
  const PendingLap& lap = *pending_;
  std::optional<double> lap_time;  // the simulator's verdict, once it belongs to this lap
  // Whether a verdict read now can be this lap's: the capture reads the lap after it, and read
  // the lap before's verdict before this lap's line.
  bool end_seen = !lap.verdict_unknown;
  if (f != nullptr && f->lap > lap.lap + 1) {
    // Past a second line: the verdict read now may be a later lap's.
    end_seen = false;
  } else if (f != nullptr && end_seen) {
    const bool changed = !(f->last_lap_time == lap.stale_last_lap_time);
    // The simulator's lap clock started again since the line: the verdict was given, also when
    // it is the same time as the lap before's.
    const std::optional<double> origin = ClockOrigin(*f);
    const bool clock_restarted =
        lap.clock_origin && origin && *origin > *lap.clock_origin + kClockRestart;
    const bool given = changed || clock_restarted;
    if (!given && f->session_time - lap.end_time < kLapTimeWaitSeconds) return;
    // Not given after the wait, the value is still the lap before's. Its -1 (not timed) is
    // this lap's too; its time is not this lap's, which the simulator never gave.
    if (given || !(lap.stale_last_lap_time > 0)) lap_time = f->last_lap_time;
  }
  const bool timed = lap_time && *lap_time > 0;  // NaN is not a time
  const char* reason = "";
  if (lap.reset || !end_seen) {
    reason = UnjudgedLapReason(lap.reset, lap.start_seen);
  } else if (lap_time && !timed) {
    reason = kLapNotTimed;
  } else if (!lap.start_seen) {
    reason = kLapStartNotSeen;
  } else if (!lap_time) {
    reason = kLapTimeNotReceived;
  }
  const bool valid = *reason == '\0';
  // A valid lap's time is the simulator's, whenever the capture read the lines around it: the
  // row's start and end are the first ticks read after each, late when the capture was.
  if (store_) {
    store_->CloseLap(lap.lap_id, lap.end_time, valid, reason, lap.lap_type,
                     valid ? lap_time : std::nullopt);
  }
  pending_.reset();
}

void CaptureStateMachine::CloseAsDisconnect(const CaptureSettings& s,
                                             const CaptureClosedCallback& on_closed) {
  if (open_) CloseCapture(s, kCloseDisconnect, nullptr, on_closed);
}

void CaptureStateMachine::ResolveCarCategory(SessionContext& c) const {
  if (c.iracing_road_category != "unknown" || car_class_map_ == nullptr) return;
  const std::string car_key = c.car_id >= 0 ? "iracing:car:" + std::to_string(c.car_id) : "";
  // The map's fallback tells formula classes apart by the car's class id.
  c.iracing_road_category = car_class_map_->ClassifyCar(car_key, c.car_class_id, c.iracing_discipline);
}

void CaptureStateMachine::OpenCapture(const SimFrame& f, const CaptureSettings& s,
                                      std::int32_t lap) {
  if (store_ == nullptr) return;
  SimFrame opening = f;
  ResolveCarCategory(opening.context);
  LocalSessionIds ids = store_->OpenSession(opening, s);
  if (ids.local_session_id.empty()) return;  // the next active tick tries again

  local_session_id_ = std::move(ids.local_session_id);
  capture_id_ = std::move(ids.local_capture_id);
  current_lap_id_ = std::move(ids.local_lap_id);
  sample_count_ = 0;
  lap_sample_index_ = 0;
  current_lap_ = std::max(lap, 1);
  completed_laps_ = 0;
  last_session_time_ = -1.0;
  lap_state_.Reset();
  lap_state_.Begin(LapObservation::FromFrame(f));
  lap_start_seen_ = CaptureSeesLapStart(f, lap_state_);
  lap_reset_ = false;
  next_sample_index_.clear();
  previous_.reset();
  tick_seconds_ = 0.0;
  pending_.reset();
  have_sample_ = false;
  open_ = true;
  Remember(f);
  Log("capture.opened", {{"sim", "iracing"},
                         {"capture_id", capture_id_},
                         {"local_session_id", local_session_id_},
                         {"lap", current_lap_}});
}

SimFrame CaptureStateMachine::CloseFrame(const SimFrame* frame) const {
  SimFrame g;
  if (frame != nullptr) {
    g = *frame;
  } else if (last_frame_.have) {
    g.process_running = true;
    g.session_time = last_frame_.session_time;
    g.lap = last_frame_.lap;
    g.session_context_source = last_frame_.context_source;
    if (last_frame_.context) g.context = *last_frame_.context;
  }
  ResolveCarCategory(g.context);
  return g;
}

void CaptureStateMachine::CloseCapture(const CaptureSettings& s, const char* reason,
                                       const SimFrame* frame,
                                       const CaptureClosedCallback& on_closed) {
  const SimFrame g = CloseFrame(frame);
  // A lap completed just before the end never gets the simulator's time now.
  if (pending_) SettlePendingLap(nullptr);
  if (store_) {
    store_->CloseLap(current_lap_id_, g.session_time, false, reason,
                     LapKindName(lap_state_.Kind()), std::nullopt);
  }
  lap_state_.Reset();

  const std::string sid = local_session_id_;
  const std::string capture_id = capture_id_;
  const std::int32_t samples = sample_count_;
  const std::int32_t completed = completed_laps_;
  if (samples < s.min_samples || completed == 0) {
    const char* why = samples < s.min_samples ? kDiscardMinSamples : kDiscardNoCompletedLaps;
    if (store_) store_->CloseSession(sid, g, why);
    ResetCapture();
    Log("capture.discarded", {{"sim", "iracing"},
                              {"capture_id", capture_id},
                              {"local_session_id", sid},
                              {"reason", why},
                              {"sample_count", samples},
                              {"completed_laps", completed}});
    return;
  }

  if (store_) store_->CloseSession(sid, g, reason);
  CaptureClosedEvent event;
  event.local_session_id = sid;
  event.capture_id = capture_id;
  event.close_reason = reason;
  event.context = g.context;
  event.context_source = g.session_context_source;
  event.sample_count = samples;
  // The machine is closed before anyone hears of it, so a callback that throws cannot leave
  // it open on a session the store has already closed.
  ResetCapture();
  if (logger_) {
    Log("capture.closed", {{"sim", "iracing"},
                           {"capture_id", capture_id},
                           {"local_session_id", sid},
                           {"close_reason", reason},
                           {"lap_finished", event.lap_finished},
                           {"chrono_valid", event.chrono_valid},
                           {"sample_count", samples},
                           {"iracing_context", BuildRuntimeContextJson(g)}});
  }
  if (on_closed) on_closed(event);
}

void CaptureStateMachine::ResetCapture() {
  open_ = false;
  capture_id_.clear();
  local_session_id_.clear();
  current_lap_id_.clear();
  sample_count_ = 0;
  lap_sample_index_ = 0;
  current_lap_ = 1;
  completed_laps_ = 0;
  last_session_time_ = -1.0;
  lap_start_seen_ = false;
  lap_reset_ = false;
  next_sample_index_.clear();
  previous_.reset();
  tick_seconds_ = 0.0;
  pending_.reset();
  have_sample_ = false;
}

void CaptureStateMachine::LogGateChange(const char* text, const SimFrame& f) {
  if (!logger_ || gate_state_ == text) return;
  logger_->LogRuntime("capture.gate.changed", {{"sim", "iracing"},
                                               {"gate_state", text},
                                               {"iracing_context", BuildRuntimeContextJson(f)},
                                               {"sdk_running", f.sdk_running},
                                               {"on_track", f.on_track},
                                               {"in_garage", f.in_garage},
                                               {"replay_active", f.replay_active},
                                               {"speed_kmh", f.speed_kmh},
                                               {"throttle", f.throttle},
                                               {"brake", f.brake},
                                               {"rpm", f.rpm}});
  gate_state_ = text;
}

void CaptureStateMachine::Log(const char* event, nlohmann::json fields) {
  if (logger_) logger_->LogRuntime(event, std::move(fields));
}

}  // namespace omb
