#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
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

namespace {

// Waits until `a` or `b` (either may be null) is set, consuming it, or until `deadline` (none:
// no time limit). Returns the event that was set, or null at the deadline. It polls first and
// reads only what is set: a wake-up costs two system calls.
platform::AutoResetEvent* wait_either(platform::AutoResetEvent* a, platform::AutoResetEvent* b,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (a) fds[n++] = {a->fd(), POLLIN, 0};
    if (b) fds[n++] = {b->fd(), POLLIN, 0};
    if (n == 0 && !deadline) {
      // Nothing to wait on (cannot happen with an event): do not block for ever.
      std::this_thread::sleep_for(kFrameTimeout);
      return nullptr;
    }
    timespec limit{};
    if (deadline) {
      const auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(ns / 1000000000);
      limit.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int r = ::ppoll(fds, n, deadline ? &limit : nullptr, nullptr);
    if (r > 0) {
      nfds_t i = 0;
      if (a && (fds[i++].revents & POLLIN) && a->TryConsume()) return a;
      if (b && (fds[i].revents & POLLIN) && b->TryConsume()) return b;
      continue;  // taken meanwhile
    }
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kFrameTimeout);  // do not spin
      return nullptr;
    }
    if (r == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return nullptr;
  }
}

}  // namespace

void run_tick(std::array<platform::AutoResetEvent*, kOverlayKindCount> events, std::shared_ptr<HostShared> shared,
              RunningFlag running) {
  using Clock = std::chrono::steady_clock;
  // When the overlays were last woken, and whether by a publication.
  Clock::time_point last_wake = Clock::now();
  bool followed_publication = false;
  // The kinds enabled when the broadcast was last signalled: a kind enabled since is woken by
  // its own event once, as its thread listens to the broadcast only from a frame that found it
  // enabled (a setter's own wake-up may have come before the thread's event existed).
  std::array<bool, kOverlayKindCount> listening{};
  while (running->load()) {
    platform::AutoResetEvent* new_data = nullptr;
    platform::AutoResetEvent* tick_wake = nullptr;
    platform::BroadcastEvent* frames = nullptr;
    std::array<bool, kOverlayKindCount> enabled{};
    bool any_enabled = false;
    {
      std::lock_guard lock(shared->lock);
      new_data = static_cast<platform::AutoResetEvent*>(shared->new_data_event);
      tick_wake = shared->tick_wake.get();
      frames = shared->frame_broadcast.get();
      for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
        enabled[k] = shared->slots[k].enabled != 0 && events[k] != nullptr;
        any_enabled = any_enabled || enabled[k];
      }
    }
    // With no overlay enabled there is nothing to wake: this thread waits for a change alone.
    // Otherwise the overlays follow the publications; when none comes they are woken every
    // frame time all the same, the first time a little later than a publication would have
    // come, so that a publication on time never meets a wake-up of its own just before it.
    std::optional<Clock::time_point> deadline;
    if (any_enabled) {
      deadline = last_wake + (followed_publication ? kFrameTimeout + kPublicationSlack : kFrameTimeout);
    } else if (!tick_wake) {
      deadline = Clock::now() + kFrameTimeout;  // no wake-up of its own: look again now and then
    }
    platform::AutoResetEvent* set = wait_either(any_enabled ? new_data : nullptr, tick_wake, deadline);
    if (set == tick_wake && set != nullptr) continue;  // something changed: read it again
    if (!any_enabled) continue;
    if (frames) {
      for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
        if (enabled[k] && !listening[k]) events[k]->Set();
        listening[k] = enabled[k];
      }
      frames->Signal();  // the enabled kinds listen to it
    } else {
      for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
        if (enabled[k]) events[k]->Set();
      }
    }
    last_wake = Clock::now();
    followed_publication = set != nullptr;
  }
}

void run_supervisor(std::shared_ptr<HostShared> shared, RunningFlag running) {
  platform::SetCurrentThreadOsName(kSupervisorOsName);
  // The events live with the shared state, so a setter may still set one while the host goes.
  std::array<std::shared_ptr<platform::AutoResetEvent>, kOverlayKindCount> owned;
  std::array<platform::AutoResetEvent*, kOverlayKindCount> events{};
  for (std::size_t k = 0; k < kOverlayKindCount; ++k) {
    auto e = std::make_shared<platform::AutoResetEvent>();
    if (e->valid()) {
      events[k] = e.get();
      owned[k] = std::move(e);
    }
  }
  auto tick_wake = std::make_shared<platform::AutoResetEvent>();
  if (!tick_wake->valid()) tick_wake.reset();
  auto frames = std::make_shared<platform::BroadcastEvent>();
  if (!frames->valid()) frames.reset();
  {
    // Before any thread starts: destroy, which sets them, then cannot miss a thread.
    std::lock_guard lock(shared->lock);
    shared->frame_events = owned;
    shared->tick_wake = tick_wake;
    shared->frame_broadcast = frames;
  }

  platform::NamedThread tick;
  try {
    tick = start_thread("", [events, shared, running] {
      platform::SetCurrentThreadOsName(kTickOsName);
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
}

}  // namespace qv::host
