// The overlay host under load on a real X server: a data source publishes a 64-car race at
// 60 Hz (setting the new-data event after every publication, as the capture engine does),
// and the host paints the typical eight overlays (Relative, Standings, Fuel, DeltaBar,
// InputTelemetry, InfoBar, Radar, Flag) and then all 28, each presenting through MIT-SHM and
// then through plain XPutImage. For every run it prints:
//  - the host's CPU time as a share of one core (the process, less the publisher thread that
//    stands in for the capture engine), and the X server's;
//  - frames painted per kind (throttled kinds paint less);
//  - p50 and p99 of the frame time (one frame: slot copy, snapshot copy, decisions, paint,
//    present; without the wait for the previous frame to be shown), over all painted frames,
//    and the mean of that wait;
//  - the mean time to put one frame into its window.
//
// It starts its own Xvfb. Build without sanitizers for figures that mean something:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel -t overlay_soak
//   build/rel/bench/overlay_soak [seconds per run, default 10] [only the runs whose name holds
//   this text: typical-shm, typical-plain, all-shm, all-plain] [empty: paint nothing]

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/snapshot_slot.h"
#include "platform/event.h"
#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/qv_overlays.h"
#include "qv_overlays/src/renderer.h"
#include "qv_overlays/src/threads.h"
#include "qv_overlays/src/window.h"
#include "tests/support/snapshot_scenario.h"
#include "tests/support/xvfb.h"

namespace {

using qv::OverlayKind;
using Clock = std::chrono::steady_clock;

struct Collected {
  std::mutex mutex;
  std::array<std::uint64_t, qv::kOverlayKindCount> frames{};
  std::vector<double> frame_us;
  std::vector<double> wait_us;
};
Collected g_collected;
// With "empty" as the third argument frames are cleared and presented but nothing is painted:
// what the frame loop and the present cost without the painters.
bool g_empty_paint = false;

// The overlay thread's body: the real window and frame loop, with each painted frame timed.
void TimedOverlay(OverlayKind kind, std::shared_ptr<qv::host::HostShared> shared, qv::host::RunningFlag running,
                  platform::AutoResetEvent* event) {
  qv::host::WindowRect bounds;
  {
    std::lock_guard lock(shared->lock);
    const auto& s = shared->slots[static_cast<std::size_t>(kind)];
    bounds = {s.x, s.y, s.width, s.height};
  }
  auto window = qv::window::create_x11_window(kind, bounds);
  if (!window) return;
  window->place(bounds);
  qv::host::PaintFn paint = qv::host::kind_painter(kind);
  if (g_empty_paint) paint = [](qv::draw2d::Canvas&, const qv::host::FrameInputs&) {};
  qv::host::FrameLoop loop(kind, shared, std::move(window), std::move(paint));
  std::vector<double> times, waits;
  times.reserve(4096);
  waits.reserve(4096);
  std::uint64_t painted = 0;
  while (running->load()) {
    if (!loop.window().wait_and_dispatch(event, loop.frame_broadcast(), qv::host::frame_wait_limit(event))) break;
    const std::uint64_t wait0 = qv::renderer::frame_wait_nanoseconds_of_this_thread();
    const auto t0 = Clock::now();
    loop.frame();
    const auto t1 = Clock::now();
    if (loop.painted_frames() != painted) {
      painted = loop.painted_frames();
      const double wait = static_cast<double>(qv::renderer::frame_wait_nanoseconds_of_this_thread() - wait0) / 1e3;
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() - wait);
      waits.push_back(wait);
    }
  }
  std::lock_guard lock(g_collected.mutex);
  g_collected.frames[static_cast<std::size_t>(kind)] = painted;
  g_collected.frame_us.insert(g_collected.frame_us.end(), times.begin(), times.end());
  g_collected.wait_us.insert(g_collected.wait_us.end(), waits.begin(), waits.end());
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times the process's threads gave up the processor (waits) or were made to (preempted).
long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The race the data source publishes.
class Publisher {
 public:
  Publisher() {
    qvtest::RaceConfig race = qvtest::DefaultScenarioRace();
    race.cars = 63;  // and the pace car: 64 entries
    race.classes = 2;
    race.race_laps = 0;
    scenario_ = std::make_unique<qvtest::SnapshotScenario>(race);
    scenario_->Advance(120);  // the field spread out
    slot_.Publish(scenario_->Current());
  }
  ~Publisher() { Stop(); }

  static void Read(void* dst, void* self) { static_cast<Publisher*>(self)->slot_.Read(dst); }
  platform::AutoResetEvent* event() { return &event_; }

  void Start() {
    running_ = true;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (running_.load()) {
        slot_.Publish(scenario_->Next());
        event_.Set();
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
      cpu_ = ThreadCpuSeconds();
    });
  }
  // The publisher's CPU time.
  double Stop() {
    if (thread_.joinable()) {
      running_ = false;
      thread_.join();
    }
    return cpu_;
  }

 private:
  std::unique_ptr<qvtest::SnapshotScenario> scenario_;
  omb::SnapshotSlot slot_;
  platform::AutoResetEvent event_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  double cpu_ = 0;
};

void Run(const char* name, const std::vector<OverlayKind>& kinds, bool shm, double seconds, int server_pid) {
  qv::window::set_shared_memory_enabled(shm);
  {
    std::lock_guard lock(g_collected.mutex);
    g_collected.frames.fill(0);
    g_collected.frame_us.clear();
    g_collected.wait_us.clear();
  }
  auto& stats = qv::renderer::present_stats();
  const std::uint64_t present_frames0 = stats.frames.load(), present_ns0 = stats.nanoseconds.load(),
                      shm_frames0 = stats.shared_memory_frames.load();

  Publisher publisher;
  OverlayHandle host = qv_overlays_create();
  qv_overlays_set_data_source(host, &Publisher::Read, &publisher, publisher.event());
  for (OverlayKind k : kinds) qv_overlays_set_enabled(host, static_cast<std::uint32_t>(k), 1);

  // Let the windows appear and the first frames settle before measuring.
  publisher.Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  const double server0 = ProcessCpuSeconds(server_pid);
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long switches = ContextSwitches() - switches0;
  const double server = ProcessCpuSeconds(server_pid) - server0;
  const double publisher_cpu = publisher.Stop();
  qv_overlays_destroy(host);

  std::lock_guard lock(g_collected.mutex);
  const std::uint64_t presents = stats.frames.load() - present_frames0;
  const double present_us =
      presents ? static_cast<double>(stats.nanoseconds.load() - present_ns0) / 1e3 / static_cast<double>(presents) : 0;
  // The publisher ran the whole time; only the share inside the window counts against it.
  const double total_run = wall + 1.0;
  const double host_cpu = cpu - publisher_cpu * (wall / total_run);
  std::printf("\n%s, %s (%.1f s)\n", name, shm ? "MIT-SHM" : "XPutImage", wall);
  std::printf("  host CPU      %6.1f %% of one core (publisher %.1f %%, X server %.1f %%)\n",
              100.0 * host_cpu / wall, 100.0 * publisher_cpu / total_run, 100.0 * server / wall);
  std::printf("  switches      %.0f context switches a second in the process\n", static_cast<double>(switches) / wall);
  std::printf("  frame time    p50 %.0f us, p99 %.0f us over %zu painted frames\n",
              Percentile(g_collected.frame_us, 0.5), Percentile(g_collected.frame_us, 0.99),
              g_collected.frame_us.size());
  double wait_sum = 0;
  for (double w : g_collected.wait_us) wait_sum += w;
  std::printf("  shown wait    %.0f us per frame (waiting for the frame before to be shown)\n",
              g_collected.wait_us.empty() ? 0.0 : wait_sum / static_cast<double>(g_collected.wait_us.size()));
  std::printf("  present       %.0f us per frame (%llu of %llu through shared memory)\n", present_us,
              static_cast<unsigned long long>(stats.shared_memory_frames.load() - shm_frames0),
              static_cast<unsigned long long>(presents));
  std::printf("  frames/kind  ");
  int col = 0;
  for (OverlayKind k : kinds) {
    std::printf(" %s %llu", std::string(qv::overlay_kind_name(k)).c_str(),
                static_cast<unsigned long long>(g_collected.frames[static_cast<std::size_t>(k)]));
    if (++col % 6 == 0 && col < static_cast<int>(kinds.size())) std::printf("\n               ");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string error;
  auto server = qvtest::Xvfb::Start(2560, 1440, &error);
  if (!server) {
    std::fprintf(stderr, "overlay_soak: %s\n", error.c_str());
    return 1;
  }
  server->Export();
  qv::host::set_overlay_body_for_tests(&TimedOverlay);

  const std::vector<OverlayKind> typical = {OverlayKind::Relative,       OverlayKind::Standings, OverlayKind::Fuel,
                                            OverlayKind::DeltaBar,       OverlayKind::InputTelemetry,
                                            OverlayKind::InfoBar,        OverlayKind::Radar,     OverlayKind::Flag};
  std::vector<OverlayKind> all;
  for (std::size_t k = 0; k < qv::kOverlayKindCount; ++k) all.push_back(static_cast<OverlayKind>(k));

  std::string load;
  std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
  std::printf("overlay soak: 64 cars published at 60 Hz, %.0f s per run, %u cores, load average %s\n", seconds,
              std::thread::hardware_concurrency(), load.c_str());
  const std::string only = argc > 2 ? argv[2] : "";
  g_empty_paint = argc > 3 && std::string(argv[3]) == "empty";
  if (g_empty_paint) std::printf("frames are cleared and presented, nothing is painted\n");
  auto wanted = [&](const char* id) { return std::string(id).find(only) != std::string::npos; };
  if (wanted("typical-shm")) Run("typical eight", typical, true, seconds, server->pid());
  if (wanted("typical-plain")) Run("typical eight", typical, false, seconds, server->pid());
  if (wanted("all-shm")) Run("all 28", all, true, seconds, server->pid());
  if (wanted("all-plain")) Run("all 28", all, false, seconds, server->pid());
  qv::host::set_overlay_body_for_tests(nullptr);
  return 0;
}
