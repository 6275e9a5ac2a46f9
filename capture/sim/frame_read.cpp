// One frame from the simulator's memory: every telemetry variable of the chosen buffer, the
// session-info refresh, the player's car, the car list and the watched car.

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "capture/sim/session_info_parser.h"
#include "capture/sim/sim_reader.h"
#include "platform/clock.h"
#include "platform/numeric.h"

namespace omb {

// Reads of one data buffer, from the reader's copy of it; the variables are looked up in the
// memory's header.
class FrameBufferReader {
 public:
  FrameBufferReader(const std::uint8_t* view, std::span<const std::uint8_t> bytes, std::int64_t first)
      : view_(view), bytes_(bytes), first_(first) {}

  const std::uint8_t* Find(const char* name) const { return FindVariable(view_, name); }
  bool Read(const std::uint8_t* record, double& out, std::int32_t index = 0) const {
    return ReadCopiedValue(bytes_, first_, record, index, out);
  }
  bool Read(const char* name, double& out, std::int32_t index = 0) const {
    return Read(Find(name), out, index);
  }
  bool Any(std::span<const char* const> names, double& out) const {
    for (const char* name : names) {
      if (name != nullptr && Read(name, out)) return true;
    }
    return false;
  }
  bool Any(std::initializer_list<const char*> names, double& out) const {
    return Any(std::span<const char* const>(names.begin(), names.size()), out);
  }
  // Readable and above 0.5.
  bool Flag(const char* name) const {
    double v;
    return Read(name, v) && v > 0.5;
  }
  // The value when it can be read and is finite.
  std::optional<double> Finite(const char* name) const {
    double v;
    if (Read(name, v) && std::isfinite(v)) return v;
    return std::nullopt;
  }
  void Into(const char* name, double& field) const { Read(name, field); }
  // The value when it can be read, else absent; used for deltas with their OK flag.
  std::optional<double> Delta(const char* name, const char* ok_name) const {
    double v;
    double ok;
    if (Read(name, v) && (!Read(ok_name, ok) || ok > 0.5)) return v;
    return std::nullopt;
  }

 private:
  const std::uint8_t* view_;
  std::span<const std::uint8_t> bytes_;
  std::int64_t first_;
};

namespace {

using BufferReader = FrameBufferReader;

constexpr int kMaxCars = 64;

std::int32_t Round(double v) { return platform::saturating_round<std::int32_t>(v); }

// Variable names of one tyre corner.
struct CornerNames {
  const char* wear[3][2];  // left, middle, right; each with its alternative names
  const char* wear_single[2];
  const char* temp[3][4];
  const char* temp_single[3];
};

#define QV_CORNER(c)                                                                        \
  CornerNames {                                                                             \
    {{c "wearL", c "WearL"}, {c "wearM", c "WearM"}, {c "wearR", c "WearR"}},               \
        {c "wear", c "Wear"},                                                               \
        {{c "tempCL", c "tempL", c "TireTempL", c "TyreTempL"},                             \
         {c "tempCM", c "tempM", c "TireTempM", c "TyreTempM"},                             \
         {c "tempCR", c "tempR", c "TireTempR", c "TyreTempR"}},                            \
        {c "TireTemp", c "TyreTemp", c "temp"},                                             \
  }
constexpr CornerNames kCornerNames[4] = {QV_CORNER("LF"), QV_CORNER("RF"), QV_CORNER("LR"),
                                         QV_CORNER("RR")};
#undef QV_CORNER

struct CornerFields {
  std::optional<double> SimFrame::*wear;
  std::optional<double> SimFrame::*temp[3];
};
constexpr CornerFields kCornerFields[4] = {
    {&SimFrame::tyre_wear_lf,
     {&SimFrame::tyre_temp_lf_l, &SimFrame::tyre_temp_lf_m, &SimFrame::tyre_temp_lf_r}},
    {&SimFrame::tyre_wear_rf,
     {&SimFrame::tyre_temp_rf_l, &SimFrame::tyre_temp_rf_m, &SimFrame::tyre_temp_rf_r}},
    {&SimFrame::tyre_wear_lr,
     {&SimFrame::tyre_temp_lr_l, &SimFrame::tyre_temp_lr_m, &SimFrame::tyre_temp_lr_r}},
    {&SimFrame::tyre_wear_rr,
     {&SimFrame::tyre_temp_rr_l, &SimFrame::tyre_temp_rr_m, &SimFrame::tyre_temp_rr_r}},
};

void ReadTyres(const BufferReader& r, SimFrame& frame) {
  for (int c = 0; c < 4; ++c) {
    const CornerNames& names = kCornerNames[c];
    const CornerFields& fields = kCornerFields[c];
    double sum = 0;
    int n = 0;
    for (const auto& alternatives : names.wear) {
      double v;
      if (r.Any(alternatives, v) && std::isfinite(v)) {
        sum += v;
        ++n;
      }
    }
    double v;
    if (n > 0) {
      frame.*fields.wear = sum / n;
    } else if (r.Any(names.wear_single, v) && std::isfinite(v)) {
      frame.*fields.wear = v;
    }
    for (int t = 0; t < 3; ++t) {
      if (r.Any(names.temp[t], v) && std::isfinite(v)) frame.*fields.temp[t] = v;
    }
    if (!(frame.*fields.temp[1]) && r.Any(names.temp_single, v) && std::isfinite(v)) {
      frame.*fields.temp[1] = v;
    }
  }
}

void ReadPosition(const BufferReader& r, SimFrame& frame) {
  double x = 0;
  double y = 0;
  double z = 0;
  bool has_x = r.Any({"PlayerCarPositionX", "PlayerCarPosX"}, x);
  bool has_y = r.Any({"PlayerCarPositionY", "PlayerCarPosY"}, y);
  bool has_z = r.Any({"PlayerCarPositionZ", "PlayerCarPosZ"}, z);
  double lat;
  double lon;
  if (!has_x && !has_z && r.Read("Lat", lat) && r.Read("Lon", lon) && !(lat == 0 && lon == 0)) {
    constexpr double kDegToRad = 0.017453292519943295;
    constexpr double kEarthRadius = 6378137.0;
    lat *= kDegToRad;
    lon *= kDegToRad;
    x = std::cos(lat) * lon * kEarthRadius;
    z = lat * kEarthRadius;
    if (!r.Read("Alt", y)) y = 0;
    has_x = has_y = has_z = true;
  }
  if (has_x && std::isfinite(x)) frame.pos_x = x;
  if (has_y && std::isfinite(y)) frame.pos_y = y;
  if (has_z && std::isfinite(z)) frame.pos_z = z;
}

// Every scalar of the frame that depends on nothing but its own variable.
void ReadScalars(const BufferReader& r, SimFrame& frame) {
  double v;
  frame.on_track_car = r.Flag("IsOnTrackCar");
  frame.on_track = r.Flag("IsOnTrack") || frame.on_track_car;
  if (r.Read("OnPitRoad", v)) frame.on_pit_road = v > 0.5;
  frame.in_garage = r.Flag("IsInGarage");
  r.Into("SessionTime", frame.session_time);
  frame.session_time_remain = r.Finite("SessionTimeRemain");
  if (r.Any({"SessionLapsRemainEx", "SessionLapsRemain"}, v) && std::isfinite(v)) {
    frame.session_laps_remain = Round(v);
  }
  if (auto t = r.Finite("SessionLapsTotal")) frame.session_laps_total = Round(*t);
  const bool has_lap = r.Read("Lap", v);
  if (has_lap) frame.lap = Round(v);
  r.Into("LapDistPct", frame.lap_dist_pct);
  frame.lap_blank = has_lap && frame.lap < 1 && frame.lap_dist_pct == 0.0;
  if (frame.lap < 1) frame.lap = 1;
  r.Into("LapDist", frame.lap_dist);
  if (r.Read("Speed", v)) frame.speed_kmh = v * 3.6;
  r.Into("Throttle", frame.throttle);
  r.Into("Brake", frame.brake);
  r.Into("Clutch", frame.clutch);
  r.Any({"SteeringWheelAngle", "Steering"}, frame.steering);
  r.Into("RPM", frame.rpm);
  if (r.Read("Gear", v)) frame.gear = Round(v);
  r.Into("LapLastLapTime", frame.last_lap_time);
  r.Into("LapBestLapTime", frame.best_lap_time);
  frame.current_lap_time = r.Finite("LapCurrentLapTime");
  frame.delta_to_best = r.Delta("LapDeltaToBestLap", "LapDeltaToBestLap_OK");
  frame.delta_to_optimal = r.Delta("LapDeltaToOptimalLap", "LapDeltaToOptimalLap_OK");
  frame.track_temp_c = r.Finite("TrackTemp");
  frame.air_temp_c = r.Finite("AirTemp");
  r.Into("RelativeHumidity", frame.relative_humidity);
  r.Into("AirDensity", frame.air_density);
  r.Into("TrackCleanup", frame.track_cleanup);
  frame.fuel_level = r.Finite("FuelLevel");
  ReadTyres(r, frame);
  r.Into("SessionState", frame.session_state);
  r.Into("SessionFlags", frame.session_flags);
  if (r.Read("CarLeftRight", v)) frame.car_left_right = Round(v);
  frame.lat = r.Finite("Lat");
  frame.lon = r.Finite("Lon");
  frame.yaw = r.Finite("Yaw");
  frame.pitch = r.Finite("Pitch");
  frame.roll = r.Finite("Roll");
  frame.velocity_x = r.Finite("VelocityX");
  frame.velocity_y = r.Finite("VelocityY");
  frame.lat_accel = r.Finite("LatAccel");
  if (r.Any({"LongAccel", "LonAccel"}, v) && std::isfinite(v)) frame.long_accel = v;
  ReadPosition(r, frame);
  if (r.Read("PlayerTrackSurface", v)) frame.player_track_surface = Round(v);
  if (r.Read("TrackWetness", v)) {
    const std::int32_t w = Round(v);
    if (w >= 1 && w <= 7) frame.track_wetness = (w - 1) / 6.0;
  }
  // fmax/fmin: a NaN reading becomes 0 instead of passing the clamp.
  if (r.Read("Precipitation", v)) frame.precipitation = std::fmin(std::fmax(v, 0.0), 1.0);
  if (r.Read("PlayerCarMyIncidentCount", v) && v >= 0) frame.incident_count = Round(v);
  frame.brake_bias = r.Finite("dcBrakeBias");
  frame.wind_dir = r.Finite("WindDir");
  frame.wind_vel = r.Finite("WindVel");
  frame.oil_temp_c = r.Finite("OilTemp");
  frame.water_temp_c = r.Finite("WaterTemp");
  if (r.Read("EngineWarnings", v) && std::isfinite(v) && v >= 0) {
    frame.engine_warnings = platform::saturating_cast<std::uint32_t>(v);
  }
  frame.shift_grind_rpm = r.Finite("ShiftGrindRPM");
  frame.tow_time = r.Finite("PlayerCarTowTime");
  frame.in_pit_stall = r.Flag("PlayerCarInPitStall");
  frame.fuel_level_pct = r.Finite("FuelLevelPct");
  frame.pit_limiter_toggle = r.Flag("dcPitSpeedLimiterToggle");
  frame.pitstop_active = r.Flag("PitstopActive");
  if (r.Read("RadioTransmitCarIdx", v)) frame.radio_transmit_car_idx = Round(v);
  frame.pits_open = r.Flag("PitsOpen");
}

void ResolvePlayerCar(const BufferReader& r, const SessionContext& committed, SessionContext& ctx) {
  double v;
  if (r.Read("PlayerCarIdx", v) && v >= 0) ctx.player_car_idx = Round(v);
  if (r.Read("DriverCarIdx", v) && v >= 0) ctx.driver_car_idx = Round(v);
  if (ctx.player_car_idx < 0 && ctx.driver_car_idx >= 0) ctx.player_car_idx = ctx.driver_car_idx;
  if (ctx.driver_car_idx < 0 && ctx.player_car_idx >= 0) ctx.driver_car_idx = ctx.player_car_idx;
  if (ctx.player_car_idx < 0 && ctx.driver_car_idx < 0 && ctx.driver_user_name.empty() &&
      ctx.driver_user_id.empty() && committed.HasPlayerIdentity()) {
    ctx.player_car_idx = committed.player_car_idx;
    ctx.driver_car_idx = committed.driver_car_idx;
  }
}

// The highest tick count in the buffer table, -1 when the table fails the check.
std::int64_t NewestTickCount(const std::uint8_t* view) {
  const std::int32_t count = ReadSimInt32(view, kSimBufferCountOffset);
  if (count < 1 || (static_cast<std::int64_t>(count) + 3) * static_cast<std::int64_t>(kSimBufferEntrySize) >
                       static_cast<std::int64_t>(kSimMemorySize)) {
    return -1;
  }
  std::int64_t newest = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    newest = std::max<std::int64_t>(newest, ReadSimInt32(view, kSimHeaderSize + kSimBufferEntrySize * static_cast<std::size_t>(i)));
  }
  return newest;
}

}  // namespace

// The simulator fills its buffers in turn while the reader reads: a buffer read in place can be
// refilled under the read (torn, or newer than the frames that follow it). So the chosen buffer
// is copied, and the copy is kept only when the buffer is still the one a read would choose, at
// the same tick count: the writer only refills the buffer with the lowest count, and a buffer
// that is second-newest or newest at both looks was not it in between. Otherwise it is read
// again, a few times at most.
SimReader::BufferCopy SimReader::CopyDataBuffer(const std::uint8_t* view) {
  for (int attempt = 0; attempt < kBufferReadAttempts; ++attempt) {
    const std::optional<DataBufferChoice> choice = ChooseDataBufferEntry(view);
    if (!choice) return BufferCopy::kNoBuffer;
    if (config_.after_buffer_choice) config_.after_buffer_choice();
    std::atomic_thread_fence(std::memory_order_acquire);
    const BufferExtent extent = VariableDataExtent(view, choice->offset);
    buffer_copy_.resize(static_cast<std::size_t>(extent.end - extent.begin));
    buffer_copy_first_ = extent.begin;
    if (!buffer_copy_.empty()) {
      std::memcpy(buffer_copy_.data(), view + choice->offset + extent.begin, buffer_copy_.size());
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (ChooseDataBufferEntry(view) == choice) return BufferCopy::kCopied;
  }
  return BufferCopy::kUnsettled;
}

bool SimReader::ReadFrame(SimFrame& frame) {
  context_read_ = false;
  publisher_gone_found_ = false;
  buffer_unsettled_ = false;
  // 1. Mapping, publisher, header and buffer choice. At most once per kWriterCheckInterval the
  // reader looks at the object's writer. A memory whose writer was replaced is a failed check:
  // the old object is a leftover that nobody writes any more, and the next read maps the new one.
  bool look = false;
  if (memory_.is_open()) {
    const auto now = platform::SteadyNow();
    look = now - identity_checked_at_ >= kWriterCheckInterval;
    if (look) identity_checked_at_ = now;
  }
  if (look && memory_.ReplacedAtName()) {
    Disconnect();
    return false;
  }
  if (memory_.is_open() && !memory_.StillCovered()) Disconnect();
  if (!memory_.is_open()) {
    // Every mapping gets its publisher's event: opened afresh by the next wait.
    data_valid_event_.Close();
    if (!memory_.Open(config_.memory_name, kSimMemorySize)) return false;
    identity_checked_at_ = platform::SteadyNow();
    publisher_held_ = false;
    publisher_live_ = false;
    publisher_looks_ = 0;
    publisher_tick_ = NewestTickCount(memory_.data());
    look = true;
  }
  const std::uint8_t* view = memory_.data();
  // A memory nobody publishes any more is not read: its last frame says live, with a tick
  // count that never moves. It stays mapped (its name is looked at as above) until a writer
  // that takes over the name marks it not live.
  const bool published = StillPublished(look);
  if (!CheckSimHeader(view)) {
    // Closed. By its writer as that writer ended, when the writer let go of it and left it
    // under its name: the bridge marks its memory closed that way when Wine ends under it,
    // while a writer that stops as it should removes the name before it lets go.
    if (publisher_held_ && memory_.WriterState() == platform::SharedMemoryView::Writer::kFree &&
        memory_.StillAtName()) {
      NotePublisherGone();
    }
    Disconnect();
    return false;
  }
  if (!published) return false;
  switch (CopyDataBuffer(view)) {
    case BufferCopy::kCopied: break;
    case BufferCopy::kNoBuffer: Disconnect(); return false;
    case BufferCopy::kUnsettled: buffer_unsettled_ = true; return false;
  }
  const BufferReader r(view, buffer_copy_, buffer_copy_first_);

  // 2-3. Connection and every scalar.
  frame.connected = true;
  ReadScalars(r, frame);

  // 4. Session information, when the simulator rewrote it.
  if (ReadSimInt32(view, kSimSessionInfoUpdateOffset) != session_info_handled_update_) {
    RefreshSessionInfo(view, r, frame);
  }

  // 5-6. The player's car and what is read at its index.
  SessionContext& ctx = frame.context;
  ResolvePlayerCar(r, frame_.context, ctx);
  double v = 0;  // RoundedIntegerText takes it by value even when nothing was read
  if (ctx.player_car_idx >= 0) {
    if (r.Read("CarIdxPosition", v, ctx.player_car_idx)) frame.position = v;
    const bool has_compound = r.Read("CarIdxTireCompound", v, ctx.player_car_idx) ||
                              r.Read("CarIdxTyreCompound", v, ctx.player_car_idx);
    frame.tyre_compound = RoundedIntegerText(v, has_compound);
  }
  if (r.Read("PlayerCarClassPosition", v) && v > 0) frame.class_position = v;
  const bool has_skies = r.Read("Skies", v);
  frame.skies = RoundedIntegerText(v, has_skies);

  // 8. Session number from telemetry when the text gave none.
  if (ctx.session_num < 0 && r.Read("SessionNum", v) && v >= 0) ctx.session_num = Round(v);

  // 9. Cars, then the pit-road fallback.
  ReadCars(r, frame);
  if (!r.Read("OnPitRoad", v)) {
    for (const CarEntry& car : frame.cars) {
      if (car.car_idx == ctx.player_car_idx) frame.on_pit_road = car.on_pit_road;
    }
  }

  // 10. Replay and the watched car.
  ApplyReplayAndObservedCar(r, frame);

  // The object was shrunk while it was read: what was read is not the simulator's.
  if (memory_.Faulted()) {
    const bool running = frame.process_running;
    frame = SimFrame{};
    frame.process_running = running;
    Disconnect();
    return false;
  }
  return true;
}

// The memory's writer holds its object while it runs (platform::SharedMemoryObject), and the
// kernel lets go of it when the writer ends, however it ends (killed, or Wine gone under the
// bridge). So an object that was held and no longer is was left behind, and its last frame,
// which says live, is never read again. An object nobody has held (a writer that takes no hold,
// or one that ended before this reader mapped its object) is read only while its tick count
// moves: one that stood still from one look to the next was left behind as well (or its writer
// is paused; it is read again when the tick count moves).
bool SimReader::StillPublished(bool look) {
  const std::int64_t tick = NewestTickCount(memory_.data());
  if (look) {
    ++publisher_looks_;
    const platform::SharedMemoryView::Writer writer = memory_.WriterState();
    if (writer == platform::SharedMemoryView::Writer::kHeld) {
      publisher_held_ = true;
      publisher_live_ = true;
    } else if (writer == platform::SharedMemoryView::Writer::kFree &&
               (publisher_held_ || (publisher_live_ && tick == publisher_tick_))) {
      publisher_live_ = false;
    }
    // Said once per object left behind (a hold let go of, or a tick count that stood still since
    // the look before), and only while its header says live: a writer that stopped as it should
    // has marked it closed.
    if (!publisher_live_ && (publisher_held_ || publisher_looks_ >= 2) && CheckSimHeader(memory_.data())) {
      NotePublisherGone();
    }
  }
  if (!publisher_live_ && !publisher_held_ && tick != publisher_tick_) publisher_live_ = true;
  if (look) publisher_tick_ = tick;
  return publisher_live_;
}

void SimReader::NotePublisherGone() {
  if (memory_.device() == gone_device_ && memory_.inode() == gone_inode_) return;
  gone_device_ = memory_.device();
  gone_inode_ = memory_.inode();
  publisher_gone_found_ = true;
}

std::string SimReader::PublisherGoneText() const {
  return "the simulator's memory (" + config_.memory_name +
         ") is no longer published: the program that wrote it (the Wine bridge or a simulator feed) has "
         "ended; start it again";
}

void SimReader::RefreshSessionInfo(const std::uint8_t* view, const FrameBufferReader& r,
                                   SimFrame& frame) {
  const std::int32_t counter = ReadSimInt32(view, kSimSessionInfoUpdateOffset);
  const std::int64_t length = ReadSimInt32(view, kSimSessionInfoLengthOffset);
  const std::int64_t offset = ReadSimInt32(view, kSimSessionInfoOffsetOffset);
  const std::int64_t size = static_cast<std::int64_t>(kSimMemorySize);
  std::string text;
  const char* source = nullptr;
  bool terminated = false;
  if (length >= 1 && offset >= 0 && offset < size && offset + length <= size) {
    source = reinterpret_cast<const char*>(view + offset);
    const void* nul = std::memchr(source, 0, static_cast<std::size_t>(length));
    terminated = nul != nullptr;
    text.assign(source, nul ? static_cast<const char*>(nul) - source : length);
  }
  if (config_.after_session_info_copy) config_.after_session_info_copy();
  // The simulator rewrites the text in place and raises the counter only once the new text is
  // whole. A counter that moved means a rewrite ended during the copy; a text that no longer
  // reads as copied (bytes, end or place) means one is under way. Either way the copy may hold
  // pieces of two texts: it is dropped and the text read again on the next tick.
  if (ReadSimInt32(view, kSimSessionInfoUpdateOffset) != counter) return;
  if (ReadSimInt32(view, kSimSessionInfoLengthOffset) != length ||
      ReadSimInt32(view, kSimSessionInfoOffsetOffset) != offset) {
    return;
  }
  if (source != nullptr && (std::memcmp(source, text.data(), text.size()) != 0 ||
                            (terminated && source[text.size()] != '\0'))) {
    return;
  }
  raw_session_info_ = RepairUtf8(std::move(text));
  context_read_ = true;  // every way on from here replaces the frame's context

  double v;
  const std::int32_t session_num =
      r.Read("SessionNum", v) ? Round(v) : -1;
  if (raw_session_info_.empty()) {
    frame.context = SessionContext{};
    frame.context.session_num = session_num;
    session_info_parsed_update_ = counter;
    return;
  }
  try {
    frame.context = ParseSessionInfo(raw_session_info_, session_num);
    if (ReadSimInt32(view, kSimVarCountOffset) > 0) {
      const std::vector<VariableInfo> variables = ReadVariableHeaders(view);
      if (!variables.empty()) {
        frame.context.available_variables_json = VariableHeadersToJson(variables).dump();
      }
    }
    if (!frame.context.drivers.empty()) {
      session_info_parsed_update_ = counter;
      return;
    }
  } catch (const std::exception&) {
    frame.context = SessionContext{};
    frame.context.session_num = session_num;
  }
  // A failed parse: the same text is tried on the next two ticks, then left alone.
  if (session_info_retry_update_ != counter) {
    session_info_retry_update_ = counter;
    session_info_retry_count_ = 0;
  }
  if (++session_info_retry_count_ >= 3) session_info_parsed_update_ = counter;
}

void SimReader::ReadCars(const FrameBufferReader& r, SimFrame& frame) {
  frame.cars.clear();
  std::int32_t slots = 0;
  for (const char* name : {"CarIdxLap", "CarIdxLapDistPct", "CarIdxPosition", "CarIdxEstTime"}) {
    if (const std::uint8_t* rec = r.Find(name)) slots = std::max(slots, ReadSimInt32(rec, 8));
  }
  slots = std::min(slots, kMaxCars);
  if (slots <= 0) return;

  // Each name is looked up once per read, not once per car.
  const std::uint8_t* lap = r.Find("CarIdxLap");
  const std::uint8_t* lap_completed = r.Find("CarIdxLapCompleted");
  const std::uint8_t* lap_dist_pct = r.Find("CarIdxLapDistPct");
  const std::uint8_t* position = r.Find("CarIdxPosition");
  const std::uint8_t* class_position = r.Find("CarIdxClassPosition");
  const std::uint8_t* car_class = r.Find("CarIdxClass");
  const std::uint8_t* f2_time = r.Find("CarIdxF2Time");
  const std::uint8_t* est_time = r.Find("CarIdxEstTime");
  const std::uint8_t* last_lap = r.Find("CarIdxLastLapTime");
  const std::uint8_t* best_lap = r.Find("CarIdxBestLapTime");
  const std::uint8_t* on_pit_road = r.Find("CarIdxOnPitRoad");
  const std::uint8_t* surface = r.Find("CarIdxTrackSurface");
  const std::uint8_t* flags = r.Find("CarIdxSessionFlags");
  const std::uint8_t* compound = r.Find("CarIdxTireCompound");
  const std::uint8_t* p2p_status = r.Find("CarIdxP2P_Status");
  const std::uint8_t* p2p_count = r.Find("CarIdxP2P_Count");
  const std::int32_t player = frame.context.player_car_idx;

  for (std::int32_t i = 0; i < slots; ++i) {
    CarEntry car;
    car.car_idx = i;
    double v;
    if (r.Read(lap, v, i)) car.lap = Round(v);
    if (r.Read(lap_completed, v, i)) car.lap_completed = Round(v);
    if (r.Read(lap_dist_pct, v, i) && std::isfinite(v)) car.lap_dist_pct = v;
    if (r.Read(position, v, i)) car.position = Round(v);
    if (r.Read(class_position, v, i)) car.class_position = Round(v);
    if (r.Read(car_class, v, i)) car.car_class_id = Round(v);
    if (r.Read(f2_time, v, i) && std::isfinite(v)) car.f2_time = v;
    if (r.Read(est_time, v, i) && std::isfinite(v)) car.est_time = v;
    if (r.Read(last_lap, v, i) && std::isfinite(v)) car.last_lap_time = v;
    if (r.Read(best_lap, v, i) && std::isfinite(v)) car.best_lap_time = v;
    car.on_pit_road = r.Read(on_pit_road, v, i) && v > 0.5;
    if (r.Read(surface, v, i)) car.track_surface = Round(v);
    if (r.Read(flags, v, i) && std::isfinite(v) && v >= 0) {
      car.session_flags = platform::saturating_cast<std::uint32_t>(v);
    }
    if (r.Read(compound, v, i) && std::isfinite(v)) car.tyre_compound = Round(v);
    car.p2p_status = r.Read(p2p_status, v, i) && v > 0.5;
    if (r.Read(p2p_count, v, i) && std::isfinite(v)) {
      // Tenfold in 64 bits: the player's count keeps every value whose tenfold fits 32 bits,
      // other cars stop at 100,000.
      const std::int64_t n = Round(v);
      if (i == player) {
        car.p2p_count = n > 0 ? static_cast<std::int32_t>(10 * std::min<std::int64_t>(n, 214748364)) : 0;
      } else {
        car.p2p_count = 10 * n > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(10 * n, 100000)) : 0;
      }
    }
    if (car.lap >= 0 || car.lap_dist_pct >= 0 || car.position > 0 || car.est_time >= 0) {
      frame.cars.push_back(car);
    }
  }
}

void SimReader::ResetObservedCar() {
  observed_car_idx_ = -1;
  observed_car_speed_kmh_ = std::numeric_limits<double>::quiet_NaN();
}

void SimReader::ApplyReplayAndObservedCar(const FrameBufferReader& r, SimFrame& frame) {
  double v;
  if (r.Read("IsReplayPlaying", v)) {
    frame.replay_active = v > 0.5;
  } else if (r.Read("ReplayPlaySpeed", v)) {
    frame.replay_active = std::fabs(v) > 1e-6;
  }
  frame.observing = frame.replay_active || (!frame.on_track_car && !frame.in_garage);
  if (!frame.observing) return;

  const std::int32_t player = frame.context.player_car_idx;
  if (r.Read("CamCarIdx", v)) {
    frame.observe_cam_idx = Round(v);
    frame.observe_focus_idx = v >= 0 ? frame.observe_cam_idx : player;
  } else {
    frame.observe_cam_idx = kNoCameraCar;
    frame.observe_focus_idx = player;
  }
  const std::int32_t f = frame.observe_focus_idx;
  if (f < 0) return;

  // A user without a car of his own (a spectator, or no driver car) watches someone else: what
  // is copied below is that driver's, not his. The roster is this read's when the text was
  // parsed now, else the committed one (what the merge will give).
  const SessionContext& roster = frame.context.drivers.empty() ? frame_.context : frame.context;
  const bool own_car = frame.context.driver_car_idx >= 0 && !roster.driver_is_spectator;
  bool copied = false;

  // Inputs of the watched car where the player's own are empty.
  if (frame.gear == 0 && r.Read("CarIdxGear", v, f) && Round(v) > 0) {
    frame.gear = Round(v);
    copied = true;
  }
  if (!(frame.rpm > 0) && r.Read("CarIdxRPM", v, f) && std::isfinite(v) && v > 0) {
    frame.rpm = v;
    copied = true;
  }
  if (std::fabs(frame.steering) < 1e-6 && r.Read("CarIdxSteer", v, f) && std::isfinite(v)) {
    frame.steering = v;
    copied = true;
  }
  if (copied && !own_car) frame.watched_car_values = true;

  // Speed of the watched car from its lap fraction. The track length comes from this read's
  // context when it was parsed now, else from the committed one (what the merge will give).
  const double track_length = frame.context.track_length_m > 0 ? frame.context.track_length_m
                                                               : frame_.context.track_length_m;
  double p;
  if (frame.speed_kmh > 0.5 || !(track_length > 0) || !r.Read("CarIdxLapDistPct", p, f) ||
      !std::isfinite(p)) {
    ResetObservedCar();
    return;
  }
  const double t = frame.session_time;
  const double dt = t - observed_car_last_time_;
  if (f == observed_car_idx_ && observed_car_last_pct_ >= 0 && dt > 0.0001 && dt < 1.0) {
    double d = p - observed_car_last_pct_;
    if (d < -0.5) d += 1.0;  // over the start line
    if (d >= 0 && d < 0.5) {
      double speed = d * track_length / dt * 3.6;
      if (std::isfinite(observed_car_speed_kmh_)) {
        speed = 0.7 * observed_car_speed_kmh_ + 0.3 * speed;
      }
      observed_car_speed_kmh_ = speed;
      frame.speed_kmh = speed;
      if (!own_car) frame.watched_car_values = true;
    }
  }
  observed_car_idx_ = f;
  observed_car_last_pct_ = p;
  observed_car_last_time_ = t;
}

}  // namespace omb
