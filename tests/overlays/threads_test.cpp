#include "qv_overlays/src/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/qv_overlays.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// A window that waits like the real one (on the frame event or the time-out) and paints into
// a recording canvas.
class WaitingWindow final : public OverlayWindow {
 public:
  explicit WaitingWindow(std::function<void()> on_wait) : on_wait_(std::move(on_wait)) {}
  class Renderer final : public OverlayRenderer {
   public:
    std::uint32_t width() const override { return 10; }
    std::uint32_t height() const override { return 10; }
    bool resize(std::uint32_t, std::uint32_t) override { return true; }
    void wait_for_frame() override {}
    bool draw(const draw2d::RecordingCanvas&, const draw2d::RecordingCanvas*) override { return true; }
    bool end_frame(std::string&) override { return true; }
  };
  bool wait_and_dispatch(platform::AutoResetEvent* e, const platform::BroadcastEvent* frames,
                         std::chrono::milliseconds timeout) override {
    on_wait_();
    if (!e && !frames) {
      std::this_thread::sleep_for(timeout);
      return true;
    }
    if (e != watched_) {
      if (e) waiter_.Watch(e->fd(), true);
      watched_ = e;
    }
    waiter_.Listen(frames);
    if (waiter_.Wait(timeout) && e && waiter_.Ready(e->fd())) e->TryConsume();
    return true;
  }
  void set_shown(bool) override {}
  void set_click_through(bool) override {}
  MoveFlags take_move_flags() override { return {}; }
  std::optional<WindowRect> rect() override { return WindowRect{0, 0, 10, 10}; }
  void place(const WindowRect&) override {}
  std::unique_ptr<OverlayRenderer> create_renderer(std::uint32_t, std::uint32_t, std::string&) override {
    return std::make_unique<Renderer>();
  }

 private:
  std::function<void()> on_wait_;
  platform::EventWaiter waiter_;
  platform::AutoResetEvent* watched_ = nullptr;
};

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::array<int, kOverlayKindCount> frames{};
  std::array<std::string, kOverlayKindCount> names;
  std::array<std::string, kOverlayKindCount> os_names;
  std::array<bool, kOverlayKindCount> ended{};
  std::array<int, kOverlayKindCount> waits_after_stop{};  // begun once the host was stopping
};

class HostThreads : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    set_overlay_body_for_tests([this](OverlayKind kind, std::shared_ptr<HostShared> shared, RunningFlag running,
                                      platform::AutoResetEvent* event) {
      const auto k = static_cast<std::size_t>(kind);
      {
        char os_name[16] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        std::lock_guard lock(seen_.mutex);
        seen_.names[k] = platform::CurrentThreadName();
        seen_.os_names[k] = os_name;
      }
      // Frames are counted as the waits before them: the throttled kinds do not paint every
      // frame, and the test's clock stands still.
      run_overlay_with(
          kind, shared, running, event,
          [this, k, running](OverlayKind, const WindowRect&) {
            return std::make_unique<WaitingWindow>([this, k, running] {
              std::lock_guard lock(seen_.mutex);
              ++seen_.frames[k];
              if (!running->load()) ++seen_.waits_after_stop[k];
              seen_.cv.notify_all();
            });
          },
          [](draw2d::Canvas&, const FrameInputs&) {});
      std::lock_guard lock(seen_.mutex);
      seen_.ended[k] = true;
    });
  }
  void TearDown() override {
    set_overlay_body_for_tests(nullptr);
    set_thread_starter_for_tests(nullptr);
  }
  // Waits (generously) until every kind but `except` painted `frames` frames.
  bool WaitForFrames(int frames, int except = -1) {
    std::unique_lock lock(seen_.mutex);
    return seen_.cv.wait_for(lock, qvtest::kPatience, [&] {
      for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
        if (static_cast<int>(k) != except && seen_.frames[k] < frames) return false;
      }
      return true;
    });
  }
  void EnableAll(OverlayHandle h) {
    for (std::uint32_t k = 0; k < kOverlayKindCount; ++k) qv_overlays_set_enabled(h, k, 1);
  }

  Seen seen_;
};

TEST_F(HostThreads, EveryKindRunsFramesOnItsOwnNamedThreadAndDestroyEndsThemAll) {
  OverlayHandle h = qv_overlays_create();
  EnableAll(h);
  EXPECT_TRUE(WaitForFrames(3));
  qv_overlays_destroy(h);

  std::lock_guard lock(seen_.mutex);
  std::set<std::string> os_names;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    EXPECT_TRUE(seen_.ended[k]) << k;
    // Each thread leaves after its current frame: the wait of a frame begun as the host stopped
    // is ended by the stop, and no other begins.
    EXPECT_LE(seen_.waits_after_stop[k], 1) << k;
    EXPECT_EQ(seen_.names[k], "qv-overlay-" + std::string(kOverlayKindNames[k]));
    EXPECT_EQ(seen_.os_names[k].rfind("qvo-", 0), 0u) << seen_.os_names[k];
    EXPECT_LE(seen_.os_names[k].size(), 15u);
    os_names.insert(seen_.os_names[k]);
  }
  EXPECT_EQ(seen_.names[25], "qv-overlay-TwitchChat");
  EXPECT_EQ(os_names.size(), kOverlayKindCount) << "the names the system shows are distinct";
}

// The names the system shows for this process's threads.
std::multiset<std::string> ThreadOsNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = qvtest::ReadText(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST_F(HostThreads, TheSupervisorAndTheTickThreadHaveNamesTheSystemShows) {
  const std::size_t unnamed_before = ThreadOsNames().count("");
  OverlayHandle h = qv_overlays_create();
  EXPECT_TRUE(WaitForFrames(1));  // every thread started
  const std::multiset<std::string> names = ThreadOsNames();
  qv_overlays_destroy(h);
  EXPECT_EQ(names.count("qvo-supervisor"), 1u);
  EXPECT_EQ(names.count("qvo-tick"), 1u);
  EXPECT_EQ(names.count(""), unnamed_before) << "no thread of the host goes without a name";
}

// A kind that is not enabled waits once for the whole life of the host (destroy ends that
// wait), unless a change of its own slot wakes it: nothing else does, neither the passing time
// nor publications nor the other kinds' changes. Its waits are counted, so no timing matters.
TEST_F(HostThreads, AKindNotEnabledWakesOnlyForChangesOfItsOwnSlot) {
  platform::AutoResetEvent new_data;
  OverlayHandle h = qv_overlays_create();
  EXPECT_TRUE(WaitForFrames(1));
  qv_overlays_set_data_source(h, [](void*, void*) {}, nullptr, &new_data);
  for (int i = 0; i < 5; ++i) new_data.Set();  // publications: for enabled kinds only

  struct Case {
    OverlayKind kind;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {OverlayKind::Fuel, [&] { qv_overlays_set_bounds(h, 0, 10, 10, 300, 200); }},
      {OverlayKind::Standings,
       [&] { qv_overlays_set_style(h, 2, 1, 0, 4, 0, 0, 0, 0, 1.0f, 0, R"({"svRace": true})"); }},
      {OverlayKind::Radar, [&] { qv_overlays_set_enabled(h, 6, 0); }},  // stays disabled, but is told
  };
  for (const Case& c : cases) c.change();
  // Pushes and the layout lock concern the kinds that draw: none is enabled here.
  qv_overlays_set_layout_locked(h, 0);
  qv_overlays_set_heart_rate_state(h, R"({"bpm": 70})");
  for (const Case& c : cases) {
    std::unique_lock lock(seen_.mutex);
    EXPECT_TRUE(seen_.cv.wait_for(lock, qvtest::kPatience, [&] { return seen_.frames[static_cast<std::size_t>(c.kind)] >= 2; }))
        << overlay_kind_name(c.kind);
  }
  qv_overlays_destroy(h);

  std::lock_guard lock(seen_.mutex);
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    const bool changed = std::any_of(cases.begin(), cases.end(),
                                     [&](const Case& c) { return static_cast<std::size_t>(c.kind) == k; });
    EXPECT_EQ(seen_.frames[k], changed ? 2 : 1) << kOverlayKindNames[k];
  }
}

TEST_F(HostThreads, AThreadThatCannotStartIsLoggedAndTheOthersRun) {
  set_thread_starter_for_tests([](std::string name, std::function<void()> body) {
    if (name == "qv-overlay-DeltaBar") throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return platform::NamedThread(std::move(name), std::move(body), kThreadStackSize);
  });
  OverlayHandle h = qv_overlays_create();
  EnableAll(h);
  EXPECT_TRUE(WaitForFrames(2, static_cast<int>(OverlayKind::DeltaBar)));
  qv_overlays_destroy(h);
  {
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.frames[3], 0);
  }
  const std::string log = qvtest::ReadText(env_.root() / "Quorvalen" / "logs" / "crash.log");
  EXPECT_NE(log.find("no se pudo crear el hilo del overlay DeltaBar: pthread_create: "), std::string::npos) << log;
}

TEST_F(HostThreads, WithoutADisplayEveryOverlayThreadEndsQuietly) {
  set_overlay_body_for_tests(nullptr);  // the real window
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  OverlayHandle h = qv_overlays_create();
  EnableAll(h);
  qv_overlays_destroy(h);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  const std::string log = qvtest::ReadText(env_.root() / "Quorvalen" / "logs" / "crash.log");
  EXPECT_EQ(log.find("no se pudo"), std::string::npos) << log;
}

// The tick thread on its own, with the frame events in the shared state as the supervisor
// leaves them.
class TickThread : public ::testing::Test {
 protected:
  TickThread() {
    for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
      shared_->frame_events[k] = std::make_shared<platform::AutoResetEvent>();
      events_[k] = shared_->frame_events[k].get();
    }
    shared_->tick_wake = std::make_shared<platform::AutoResetEvent>();
  }
  ~TickThread() override { Stop(); }
  void Start() {
    thread_ = std::thread([this] { run_tick(events_, shared_, running_); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    running_->store(false);
    shared_->tick_wake->Set();
    thread_.join();
  }
  void Enable(std::size_t k, bool on) {
    {
      std::lock_guard lock(shared_->lock);
      shared_->slots[k].enabled = on;
    }
    shared_->tick_wake->Set();  // as the setter does
  }

  std::shared_ptr<HostShared> shared_ = std::make_shared<HostShared>();
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  std::array<platform::AutoResetEvent*, kOverlayKindCount> events_{};
  std::thread thread_;
};

TEST_F(TickThread, PublicationsWakeTheEnabledKindsOnly) {
  platform::AutoResetEvent new_data;
  {
    std::lock_guard lock(shared_->lock);
    shared_->new_data_event = &new_data;
  }
  events_[7] = nullptr;  // an event that could not be made is skipped
  Enable(1, true);
  Enable(5, true);
  Enable(7, true);
  Start();
  for (int publication = 0; publication < 3; ++publication) {
    new_data.Set();
    EXPECT_TRUE(events_[1]->Wait(qvtest::kPatience));
    EXPECT_TRUE(events_[5]->Wait(qvtest::kPatience));
  }
  Enable(5, false);
  new_data.Set();
  EXPECT_TRUE(events_[1]->Wait(qvtest::kPatience));
  Stop();
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    if (events_[k] && k != 1 && k != 5) { EXPECT_FALSE(events_[k]->TryConsume()) << kOverlayKindNames[k]; }
  }
}

TEST_F(TickThread, WithABroadcastEachPublicationIsOneSignalAndAKindNewlyEnabledGetsItsEventOnce) {
  // The enabled kinds listen to the broadcast once a frame found them enabled: a kind enabled
  // since the last signal is woken by its own event as well, once (its setter may have found no
  // event to set yet).
  platform::AutoResetEvent new_data;
  shared_->frame_broadcast = std::make_shared<platform::BroadcastEvent>();
  platform::EventWaiter listener;
  ASSERT_TRUE(listener.Listen(shared_->frame_broadcast.get()));
  {
    std::lock_guard lock(shared_->lock);
    shared_->new_data_event = &new_data;
  }
  Enable(3, true);
  Start();
  new_data.Set();
  EXPECT_TRUE(listener.Wait(qvtest::kPatience));
  EXPECT_TRUE(events_[3]->Wait(qvtest::kPatience)) << "newly enabled";
  for (int publication = 0; publication < 3; ++publication) {
    new_data.Set();
    EXPECT_TRUE(listener.Wait(qvtest::kPatience));
  }
  EXPECT_FALSE(events_[3]->TryConsume()) << "listening by now: no event of its own";
  Stop();
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    if (k != 3) { EXPECT_FALSE(events_[k]->TryConsume()) << kOverlayKindNames[k]; }
  }
}

// Without publications (no data source, or one whose event stays quiet) the enabled kinds are
// still woken, every frame time; the kinds not enabled are not.
TEST_F(TickThread, WithoutPublicationsTheEnabledKindsAreWokenAllTheSame) {
  platform::AutoResetEvent quiet;
  for (void* event : {static_cast<void*>(nullptr), static_cast<void*>(&quiet)}) {
    {
      std::lock_guard lock(shared_->lock);
      shared_->new_data_event = event;
    }
    running_->store(true);
    Enable(2, true);
    Start();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(events_[2]->Wait(qvtest::kPatience));
    Stop();
    Enable(2, false);
    events_[2]->Reset();
    for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
      if (k != 2) { EXPECT_FALSE(events_[k]->TryConsume()) << kOverlayKindNames[k]; }
    }
  }
}

}  // namespace
}  // namespace qv::host
