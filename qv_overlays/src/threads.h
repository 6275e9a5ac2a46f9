#pragma once
// The overlay host's threads: the supervisor started by create, the tick thread that turns
// the capture engine's new-data signal into a wake-up for every overlay, and one overlay
// thread per kind running the frame loop.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/thread.h"
#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/host.h"

namespace qv::host {

// "qv-overlay-" and the kind name: the name log lines and fatal errors give the thread.
std::string overlay_thread_name(OverlayKind kind);
// "qvo-" and a short kind name: the name the system shows (15 bytes at most, all distinct).
std::string overlay_thread_os_name(OverlayKind kind);

// The overlay thread's body: makes the kind's X11 window (ending quietly when there is none),
// then runs frames until the running flag is false or the window is gone.
void run_overlay(OverlayKind kind, std::shared_ptr<HostShared> shared, RunningFlag running,
                 platform::AutoResetEvent* frame_event);

// The names the system shows for the supervisor and the tick thread (their full names stay
// empty, as crash-log lines give them).
inline constexpr const char* kSupervisorOsName = "qvo-supervisor";
inline constexpr const char* kTickOsName = "qvo-tick";

// How much later than a frame time after the last publication the overlays are woken when no
// new one came: publications about a frame time apart never race a wake-up of their own.
inline constexpr std::chrono::milliseconds kPublicationSlack{4};

// While the running flag is true: wakes the enabled kinds after each publication (the
// registered new-data event), and every frame time while none comes (a frame time and
// kPublicationSlack after the last one): it signals the shared frame broadcast, which the
// enabled kinds listen to, or without one sets their frame events. With no kind enabled it
// waits for the shared state's tick wake-up alone, and so costs nothing.
void run_tick(std::array<platform::AutoResetEvent*, kOverlayKindCount> events, std::shared_ptr<HostShared> shared,
              RunningFlag running);

// Test seams, set before a host is created and cleared (empty) afterwards: how threads are
// started (a starter may throw, as a failing thread start does), and the body every overlay
// thread runs in place of the frame loop with its X11 window.
using ThreadStarter = std::function<platform::NamedThread(std::string name, std::function<void()> body)>;
void set_thread_starter_for_tests(ThreadStarter starter);
using OverlayBody =
    std::function<void(OverlayKind, std::shared_ptr<HostShared>, RunningFlag, platform::AutoResetEvent*)>;
void set_overlay_body_for_tests(OverlayBody body);

}  // namespace qv::host
