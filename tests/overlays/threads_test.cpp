#include "qv_overlays/src/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/draw/canvas_recording.h"
#include "qv_overlays/src/qv_overlays.h"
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
    draw2d::Canvas& begin_frame() override {
      canvas_.reset();
      return canvas_;
    }
    bool end_frame(std::string&) override { return true; }
    draw2d::RecordingCanvas canvas_;
  };
  bool wait_and_dispatch(platform::AutoResetEvent* e, std::chrono::milliseconds timeout) override {
    on_wait_();
    if (e) {
      e->Wait(timeout);
    } else {
      std::this_thread::sleep_for(timeout);
    }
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
};

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::array<int, kOverlayKindCount> frames{};
  std::array<std::string, kOverlayKindCount> names;
  std::array<std::string, kOverlayKindCount> os_names;
  std::array<bool, kOverlayKindCount> ended{};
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
          [this, k](OverlayKind, const WindowRect&) {
            return std::make_unique<WaitingWindow>([this, k] {
              std::lock_guard lock(seen_.mutex);
              ++seen_.frames[k];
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
    return seen_.cv.wait_for(lock, 60s, [&] {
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
  const auto start = std::chrono::steady_clock::now();
  qv_overlays_destroy(h);
  const auto took = std::chrono::steady_clock::now() - start;
  // Each thread leaves after its current frame; the tolerance is for a loaded machine.
  EXPECT_LT(took, 10s);

  std::lock_guard lock(seen_.mutex);
  std::set<std::string> os_names;
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    EXPECT_TRUE(seen_.ended[k]) << k;
    EXPECT_EQ(seen_.names[k], "qv-overlay-" + std::string(kOverlayKindNames[k]));
    EXPECT_EQ(seen_.os_names[k].rfind("qvo-", 0), 0u) << seen_.os_names[k];
    EXPECT_LE(seen_.os_names[k].size(), 15u);
    os_names.insert(seen_.os_names[k]);
  }
  EXPECT_EQ(seen_.names[25], "qv-overlay-TwitchChat");
  EXPECT_EQ(os_names.size(), kOverlayKindCount) << "the names the system shows are distinct";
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

TEST(TickThread, WakesEveryOverlayOnTheNewDataEventOnly) {
  auto shared = std::make_shared<HostShared>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::array<std::unique_ptr<platform::AutoResetEvent>, kOverlayKindCount> owned;
  std::array<platform::AutoResetEvent*, kOverlayKindCount> events{};
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    owned[k] = std::make_unique<platform::AutoResetEvent>();
    events[k] = owned[k].get();
  }
  events[7] = nullptr;  // an event that could not be made is skipped
  platform::AutoResetEvent new_data;
  std::thread tick([&] { run_tick(events, shared, running); });

  // No data source event: the tick thread only sleeps and sets nothing.
  std::this_thread::sleep_for(50ms);
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    if (events[k]) {
      EXPECT_FALSE(events[k]->TryConsume()) << k;
    }
  }
  {
    std::lock_guard lock(shared->lock);
    shared->new_data_event = &new_data;
  }
  new_data.Set();
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    if (events[k]) {
      EXPECT_TRUE(events[k]->Wait(60s)) << k;
    }
  }
  running->store(false);
  tick.join();
}

}  // namespace
}  // namespace qv::host
