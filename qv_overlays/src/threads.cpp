#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"
#include "qv_overlays/src/crashlog.h"
#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/host.h"
#include "qv_overlays/src/threads.h"
#include "qv_overlays/src/window.h"

namespace qv::host {
namespace {

// The names the system shows for the overlay threads: "qvo-" and a short kind name, so that
// all 28 stay distinct within the 15 bytes a thread name may have.
constexpr std::array<std::string_view, kOverlayKindCount> kShortKindNames = {
    "Fuel",    "Relative", "Standings", "DeltaBar",   "Inputs",      "SessTimer", "Radar",
    "Weather", "Wind",     "Tacho",     "Flag",       "LapTimer",    "InfoBar",   "SectorDelta",
    "FlatMap", "BlindSpot", "FasterCars", "SlowCar",  "Rejoin",      "Pitlane",   "Battle",
    "TelemInsp", "GarageCover", "TrackMap", "CornerName", "TwitchChat", "HeartRate", "CornerCoach",
};

ThreadStarter& starter_hook() {
  static ThreadStarter hook;
  return hook;
}

platform::NamedThread start_thread(std::string name, std::function<void()> body) {
  if (const ThreadStarter& hook = starter_hook()) return hook(std::move(name), std::move(body));
  return platform::NamedThread(std::move(name), std::move(body), kThreadStackSize);
}

}  // namespace

std::string overlay_thread_name(OverlayKind kind) { return "qv-overlay-" + std::string(overlay_kind_name(kind)); }

std::string overlay_thread_os_name(OverlayKind kind) {
  return "qvo-" + std::string(kShortKindNames[static_cast<std::size_t>(kind) % kOverlayKindCount]);
}

void set_thread_starter_for_tests(ThreadStarter starter) { starter_hook() = std::move(starter); }

namespace {

OverlayBody& overlay_body_hook() {
  static OverlayBody body;
  return body;
}

}  // namespace

void set_overlay_body_for_tests(OverlayBody body) { overlay_body_hook() = std::move(body); }

void run_overlay(OverlayKind kind, std::shared_ptr<HostShared> shared, RunningFlag running,
                 platform::AutoResetEvent* frame_event) {
  run_overlay_with(kind, std::move(shared), std::move(running), frame_event, &window::create_x11_window,
                   kind_painter(kind));
}

void run_tick(std::array<platform::AutoResetEvent*, kOverlayKindCount> events, std::shared_ptr<HostShared> shared,
              RunningFlag running) {
  while (running->load()) {
    platform::AutoResetEvent* new_data = nullptr;
    {
      std::lock_guard lock(shared->lock);
      new_data = static_cast<platform::AutoResetEvent*>(shared->new_data_event);
    }
    if (new_data) {
      if (new_data->Wait(kFrameTimeout)) {
        for (platform::AutoResetEvent* e : events) {
          if (e) e->Set();
        }
      }
    } else {
      // Nothing to follow: the overlay threads run on their own time-outs.
      std::this_thread::sleep_for(kFrameTimeout);
    }
  }
}

void run_supervisor(std::shared_ptr<HostShared> shared, RunningFlag running) {
  std::array<std::unique_ptr<platform::AutoResetEvent>, kOverlayKindCount> owned;
  std::array<platform::AutoResetEvent*, kOverlayKindCount> events{};
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    auto e = std::make_unique<platform::AutoResetEvent>();
    if (e->valid()) {
      events[k] = e.get();
      owned[k] = std::move(e);
    }
  }

  platform::NamedThread tick;
  try {
    tick = start_thread("", [events, shared, running] {
      crashlog::guarded([&] { run_tick(events, shared, running); });
    });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    crashlog::fatal("failed to spawn thread");
  }

  std::vector<platform::NamedThread> overlays;
  overlays.reserve(kOverlayKindCount);
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    const auto kind = static_cast<OverlayKind>(k);
    platform::AutoResetEvent* event = events[k];
    try {
      overlays.push_back(start_thread(overlay_thread_name(kind), [kind, shared, running, event] {
        platform::SetCurrentThreadOsName(overlay_thread_os_name(kind));
        crashlog::guarded([&] {
          if (const OverlayBody& body = overlay_body_hook()) {
            body(kind, shared, running, event);
          } else {
            run_overlay(kind, shared, running, event);
          }
        });
      }));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      crashlog::append_line("no se pudo crear el hilo del overlay " + std::string(overlay_kind_name(kind)) + ": " +
                            e.what());
    }
  }

  for (platform::NamedThread& t : overlays) t.join();
  tick.join();
  // The events go with `owned`, after every thread that used them has ended.
}

}  // namespace qv::host
