#pragma once
// How a second start hands over to the running instance: it finds the running instance's main
// window on the display and brings it to the front.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/x11.h"

namespace omb {

// The file name of the executable process `pid` runs ("/proc/<pid>/exe", else argv[0] of its
// command line); empty when it cannot be read.
std::string ProcessImageName(long pid);

// A top-level window (or the client window inside a window-manager frame) whose WM_CLASS class
// is kMainWindowClass and whose owning process (_NET_WM_PID) runs an executable named
// `image_name`, ignoring ASCII case. Visibility does not matter. 0 when there is none; windows
// whose facts cannot be read are skipped.
unsigned long FindRunningInstanceWindow(platform::x11::Connection& connection, std::string_view image_name);

// Up to `attempts` searches, calling `pause` after each one that finds nothing (also after the
// last). When a window is found it is brought to the front and the result is true.
bool HandOverToRunningInstance(platform::x11::Connection& connection, std::string_view image_name,
                               int attempts, const std::function<void()>& pause);

}  // namespace omb
