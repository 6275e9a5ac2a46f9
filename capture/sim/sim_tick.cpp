// The simulator tick: presence, frame read, context merge, race positions, driving state,
// connection and context records, commit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "capture/sim/race_positions.h"
#include "capture/sim/runtime_context.h"
#include "capture/sim/sim_reader.h"
#include "platform/clock.h"
#include "platform/numeric.h"

namespace omb {
namespace {

constexpr std::int64_t kProcessScanIntervalNs = 750'000'000;

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::SteadyNow().time_since_epoch())
      .count();
}

nlohmann::json ContextQuality(const SessionContext& ctx) {
  return ctx.context_quality.empty() ? nlohmann::json("missing") : nlohmann::json(ctx.context_quality);
}

const SimFrame& DefaultFrame() {
  static const SimFrame defaults;
  return defaults;
}

bool SameContextIdentity(const SessionContext& a, const SessionContext& b) {
  return a.track_id == b.track_id && a.track_display_name == b.track_display_name &&
         a.car_display_name == b.car_display_name && a.session_name == b.session_name &&
         a.session_type == b.session_type && a.driver_user_name == b.driver_user_name &&
         a.player_car_idx == b.player_car_idx;
}

std::uint64_t NextContextRevision() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Without a text read, the context before the merge holds nothing but the three values below,
// and the merge is then idempotent: merging its result again with the same three values gives
// that result. So on a merge tick that follows a merge tick with the same values the context is
// the committed one; on any other tick it may differ and takes a new revision.
void SimReader::StampContextRevision(SimFrame& next) {
  const SessionContext& ctx = next.context;
  const ContextInputs inputs{!context_read_, ctx.player_car_idx, ctx.driver_car_idx,
                             ctx.session_num};
  if (!inputs.merged || !(inputs == context_inputs_)) {
    context_revision_ = NextContextRevision();
  }
  context_inputs_ = inputs;
  next.context_revision = context_revision_;
}

void SimReader::NoteUnsettledTick(std::int64_t now_ns) {
  if (!unsettled_) {
    unsettled_ = UnsettledStretch{now_ns, platform::UtcNow(), 0, frame_.session_time,
                                  frame_.connected};
  }
  ++unsettled_->ticks;
}

void SimReader::EndUnsettledStretch(std::int64_t now_ns, const SimFrame* next) {
  if (!unsettled_) return;
  const UnsettledStretch stretch = *unsettled_;
  unsettled_.reset();
  const std::int64_t length_ns = now_ns - stretch.since_ns;
  if (!logger_ || length_ns < std::chrono::nanoseconds(kUnsettledLogAfter).count()) return;
  // The session times around the gap: the last whole frame before it and the first after it
  // (null when there is none: no frame before, or the memory was lost).
  const auto session_time = [](bool have, double t) {
    return have ? nlohmann::json(t) : nlohmann::json(nullptr);
  };
  logger_->LogRuntime(
      "iracing.sdk.unsettled",
      {{"sim", "iracing"},
       {"started_at", FormatUtcTime(stretch.since_utc)},
       {"seconds", static_cast<double>(length_ns) / 1e9},
       {"ticks", stretch.ticks},
       {"session_time_before", session_time(stretch.connected_before, stretch.session_time_before)},
       {"session_time_after", session_time(next != nullptr, next ? next->session_time : 0.0)},
       {"cause", "the simulator refilled every buffer the reader chose while it copied it"}},
      "info", true);
}

void SimReader::Tick() {
  const std::int64_t now = SteadyNowNs();
  if (now - last_process_check_ns_ >= kProcessScanIntervalNs) {
    last_process_check_ns_ = now;
    process_running_ = config_.process_probe ? config_.process_probe() : IsSimulatorProcessRunning();
  }

  if (!process_running_) {
    EndUnsettledStretch(now, nullptr);
    if (logger_ && frame_.process_running) {
      logger_->LogRuntime("iracing.sdk.disconnected",
                          {{"sim", "iracing"}, {"reason", "process_missing"}}, "info", true);
    }
    frame_ = SimFrame{};
    session_info_handled_update_ = -1;
    context_inputs_ = {};
    Disconnect();
    return;
  }

  // The frame before the last one is set back to the defaults and read into: assigning
  // keeps the capacity of its texts and lists.
  SimFrame next = std::move(spare_frame_);
  next = DefaultFrame();
  next.process_running = true;
  if (!ReadFrame(next)) {
    if (buffer_unsettled_) {
      // Nothing new this tick, and nothing lost: the committed frame stays.
      NoteUnsettledTick(now);
      spare_frame_ = std::move(next);
      return;
    }
    EndUnsettledStretch(now, nullptr);
    // A memory left behind by a writer that ended: said once, with what to do, in the record
    // that ends the connection or, when there was none, in a record of its own.
    if (logger_ && frame_.connected && publisher_gone_found_) {
      logger_->LogRuntime("iracing.sdk.disconnected",
                          {{"sim", "iracing"},
                           {"reason", "publisher_gone"},
                           {"memory", config_.memory_name},
                           {"error", PublisherGoneText()}},
                          "error", true);
    } else if (logger_ && frame_.connected) {
      logger_->LogRuntime("iracing.sdk.disconnected",
                          {{"sim", "iracing"}, {"reason", "irsdk_read_failed"}}, "error", true);
    } else if (logger_ && publisher_gone_found_) {
      logger_->LogRuntime("iracing.sdk.publisher_gone",
                          {{"sim", "iracing"}, {"memory", config_.memory_name}, {"error", PublisherGoneText()}},
                          "error", true);
    }
    spare_frame_ = std::move(frame_);
    frame_ = std::move(next);
    session_info_handled_update_ = -1;
    session_info_parsed_update_ = -1;
    context_inputs_ = {};
    return;
  }

  EndUnsettledStretch(now, &next);
  // The committed context is replaced below; its bulky parts move, its identity stays readable.
  SessionContext& ctx = next.context;
  StampContextRevision(next);
  ctx.MergeFromCache(std::move(frame_.context));
  FillResultPositions(next.cars, ctx);
  if (ctx.accepted) {
    next.session_context_source = kSourceLive;
  } else if (ctx.track_context_accepted || ctx.car_context_accepted ||
             ctx.session_context_accepted) {
    ctx.context_quality = "partial";
    next.session_context_source = kSourceLivePartial;
  } else {
    next.session_context_source = "session_info_live_missing";
  }
  // Speed and rpm copied from a watched car are another driver's: they do not make this
  // user's frame a driving one.
  const bool own_motion =
      !next.watched_car_values && (next.speed_kmh >= 2 || next.rpm >= 1200);
  next.sdk_running = !next.in_garage && !next.replay_active &&
                     (next.on_track || own_motion || next.throttle >= 0.02 || next.brake >= 0.02);

  if (logger_) {
    if (!frame_.connected) {
      // A publisher is read again: that the last one was found gone is no longer the news.
      logger_->ClearLastError(PublisherGoneText());
      logger_->LogRuntime("iracing.sdk.connected",
                          {{"sim", "iracing"},
                           {"iracing_context", BuildRuntimeContextJson(next)},
                           {"session_context_source", JsonStringOrNull(next.session_context_source)},
                           {"context_quality", ContextQuality(ctx)},
                           {"accepted", ctx.accepted}},
                          "info", true);
    }
    const double seconds = std::fmax(logger_->settings().runtime_context_every_n_seconds, 0.1);
    // Whole milliseconds, then nanoseconds; a period too long for the clock never comes due.
    const std::int64_t period_ms = platform::saturating_cast<std::int64_t>(seconds * 1000.0);
    constexpr std::int64_t kMaxPeriodMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    const std::int64_t period_ns = std::min(period_ms, kMaxPeriodMs) * 1'000'000;
    const bool due = last_context_log_ns_ == 0 || now - last_context_log_ns_ >= period_ns;
    if (due || !SameContextIdentity(ctx, frame_.context)) {
      logger_->LogRuntime("iracing.context.resolved",
                          {{"sim", "iracing"},
                           {"iracing_context", BuildRuntimeContextJson(next)},
                           {"on_track", next.on_track},
                           {"in_garage", next.in_garage},
                           {"replay_active", next.replay_active},
                           {"observing", next.observing},
                           {"observe_cam_idx", next.observe_cam_idx},
                           {"observe_focus_idx", next.observe_focus_idx},
                           {"player_car_idx", ctx.player_car_idx},
                           {"gear", next.gear},
                           {"sdk_running", next.sdk_running},
                           {"speed_kmh", next.speed_kmh},
                           {"throttle", next.throttle},
                           {"brake", next.brake},
                           {"rpm", next.rpm},
                           {"session_context_source", JsonStringOrNull(next.session_context_source)},
                           {"context_quality", ContextQuality(ctx)},
                           {"accepted", ctx.accepted}});
      last_context_log_ns_ = now;
    }
  }

  spare_frame_ = std::move(frame_);
  frame_ = std::move(next);
  if (session_info_parsed_update_ >= 0) {
    session_info_handled_update_ = session_info_parsed_update_;
    session_info_parsed_update_ = -1;
  }
}

}  // namespace omb
