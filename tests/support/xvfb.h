#pragma once
// A private X server for window tests: Xvfb on a display number the server picks itself
// (-displayfd), with a cookie of our own in a private authority file, and helpers that read a
// window's properties and pixels back from the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11.h"

namespace qvtest {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height at depth 24 (a 32-bit ARGB visual is
  // offered through Composite). Null, with the reason in `error`, when it cannot start.
  static std::unique_ptr<Xvfb> Start(int width = 1920, int height = 1200, std::string* error = nullptr);
  ~Xvfb();  // stops the server
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display_name() const { return display_name_; }
  const std::string& auth_file() const { return auth_file_; }
  // The server's process id (-1 once it was killed).
  int pid() const { return pid_; }
  // Sets DISPLAY and XAUTHORITY for code that connects through the environment. Call it
  // before starting threads that read the environment.
  void Export() const;
  // Ends the server at once (SIGKILL), as a crashed server would end.
  void Kill();

 private:
  Xvfb() = default;
  int pid_ = -1;
  std::string display_name_;
  std::string dir_;
  std::string auth_file_;
};

// What a test wants to know about a window, read from the server.
struct WindowInfo {
  bool exists = false;
  bool viewable = false;  // mapped and every ancestor mapped
  bool override_redirect = false;
  int x = 0, y = 0;       // relative to the root window
  int width = 0, height = 0;
  int depth = 0;
  std::string wm_class_instance, wm_class_class;
  std::string title;        // _NET_WM_NAME, else WM_NAME
  bool input_shape_empty = false;  // the XFixes input region holds no rectangle
  std::vector<unsigned long> net_wm_state;  // atoms
};

// Reads a window's facts through a test's own connection; X errors (a window gone) are
// trapped, not logged.
WindowInfo ReadWindow(platform::x11::Connection& connection, unsigned long window);

// Top-level windows (children of the root) whose WM_CLASS class is `wm_class`, bottom to top.
std::vector<unsigned long> FindWindowsByClass(platform::x11::Connection& connection, const std::string& wm_class);

// The window's pixels as 0xAARRGGBB words (what the server holds, premultiplied), row by row;
// empty when it cannot be read.
std::vector<std::uint32_t> ReadPixels(platform::x11::Connection& connection, unsigned long window, int width, int height);

// Moves the pointer and presses/releases button 1 through XTest, then syncs.
void PointerMove(platform::x11::Connection& connection, int x, int y);
void PointerButton(platform::x11::Connection& connection, bool press);

}  // namespace qvtest
