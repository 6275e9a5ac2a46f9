/*
 * Runs a private Xvfb server for a test and offers helpers that look at its windows and fake
 * pointer input. Start creates a folder with an authority file, spawns the server and learns its
 * display number through a pipe; Export then points the process at that display. The destructor
 * stops the server and removes the folder. The window helpers work over a caller's connection and
 * trap X errors, because a window can vanish between two requests.
 */
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/patience.h"

// POSIX leaves this declaration to the program; the spawned children inherit this environment.
extern char** environ;

namespace qvtest {
namespace {

// Each byte becomes two digits, high half first: 0xa7 gives "a7", so 16 bytes make 32 characters.
std::string RandomHex(std::size_t bytes) {
  std::string out;
  std::ifstream in("/dev/urandom", std::ios::binary);
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs a program to its end; true when it exited with 0.
bool RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn; the list must end with a
  // null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which must then be repeated so the child is reaped and
  // `status` is filled.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// The object exists from the start and takes over the folder and process as they appear, so an
// early return lets the destructor undo what was done so far.
std::unique_ptr<Xvfb> Xvfb::Start(int width, int height, std::string* error) {
  std::unique_ptr<Xvfb> server(new Xvfb());
  char tmpl[] = "/tmp/qv-xvfb-XXXXXX";
  if (!mkdtemp(tmpl)) {
    Fail(error, "mkdtemp failed");
    return nullptr;
  }
  server->dir_ = tmpl;
  server->auth_file_ = server->dir_ + "/Xauthority";
  const std::string cookie = RandomHex(16);
  // The server loads every cookie of its file; the entry's display number does not matter to
  // it. The client entry for the real number is added once the server has told us.
  if (!RunQuiet({"xauth", "-q", "-f", server->auth_file_, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie})) {
    Fail(error, "xauth is missing or failed (install xauth)");
    return nullptr;
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    Fail(error, "pipe failed");
    return nullptr;
  }
  // The write end must survive exec: give the child a copy without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 3 matches the "-displayfd 3" argument below; the two must change together.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb",   "-displayfd", "3",  "-screen", "0",
                                   screen,   "-nolisten",  "tcp", "-auth",  server->auth_file_,
                                   "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the server holds the last one. If it dies early, read
  // returns 0 and the loop ends instead of waiting out the deadline.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    Fail(error, "Xvfb could not be started (install xvfb)");
    return nullptr;
  }
  server->pid_ = pid;

  // The server writes its display number and a line break once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // The remaining time is worked out anew on each round, so interrupted polls and partial reads
    // share one limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    // The number may arrive in pieces, so reading goes on until the line break shows it is
    // complete.
    if (number.find('\n') != std::string::npos) break;
  }
  close(pipefd[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // Only digits are accepted, as the text becomes part of the display name: "99" turns into ":99".
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    Fail(error, "Xvfb did not report a display number");
    return nullptr;  // the destructor stops the server
  }
  server->display_name_ = ":" + number;
  // Clients look up the cookie by display, so the same cookie is stored again under the real
  // number.
  if (!RunQuiet({"xauth", "-q", "-f", server->auth_file_, "add", server->display_name_, "MIT-MAGIC-COOKIE-1",
                 cookie})) {
    Fail(error, "xauth failed");
    return nullptr;
  }
  return server;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the server to be gone before its folder is removed, and leaves no zombie behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Changes the environment of the whole process, so connections opened by default name and children
// started later use this server.
void Xvfb::Export() const {
  setenv("DISPLAY", display_name_.c_str(), 1);
  setenv("XAUTHORITY", auth_file_.c_str(), 1);
}

// Ends the server abruptly, as a crash would, so it gets no chance to shut down in order. The
// folder stays until the destructor runs.
void Xvfb::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the process as reaped, so that neither a second Kill nor the destructor signals a number
  // the system may have reused.
  pid_ = -1;
}

namespace {

// Reads one property as bytes.
std::optional<std::string> ReadStringProperty(Display* d, Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 16384 bytes are read.
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // `format` is the bits per item: 12 items of format 8 make 12 bytes.
  std::string s(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
  XFree(data);
  if (actual == 0) return std::nullopt;
  return s;
}

}  // namespace

// For a window that is gone, `exists` stays as WindowInfo initialises it and the other fields are
// not filled.
WindowInfo ReadWindow(platform::x11::Connection& c, unsigned long w) {
  Display* d = c.display();
  WindowInfo info;
  platform::x11::ErrorTrap trap(c);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs)) {
    info.exists = true;
    info.viewable = attrs.map_state == IsViewable;
    info.override_redirect = attrs.override_redirect;
    info.width = attrs.width;
    info.height = attrs.height;
    info.depth = attrs.depth;
    Window child;
    // Maps the window's own origin to the root, since the position in the attributes is relative
    // to the parent, which may be a window manager's frame.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
    XClassHint hint;
    if (XGetClassHint(d, w, &hint)) {
      info.wm_class_instance = hint.res_name ? hint.res_name : "";
      info.wm_class_class = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // Prefers the UTF-8 title and falls back to the older WM_NAME, accepted in whatever type it
    // has.
    if (auto t = ReadStringProperty(d, w, net_wm_name, utf8)) {
      info.title = *t;
    } else if (auto t2 = ReadStringProperty(d, w, XA_WM_NAME, AnyPropertyType)) {
      info.title = *t2;
    }
    int count = 0, ordering = 0;
    XRectangle* rects;
    {
      auto lock = platform::x11::LockExtensions();
      rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    }
    // No rectangles means the window takes no pointer input and clicks pass through. A window
    // whose input shape was never set reports its full area, hence a count of 1.
    info.input_shape_empty = count == 0;
    if (rects) XFree(rects);
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &actual, &format, &n,
                           &after, &data) == Success &&
        data) {
      // Xlib hands over 32-bit property items as an array of longs, even where a long has 64 bits.
      auto* atoms = reinterpret_cast<unsigned long*>(data);
      info.net_wm_state.assign(atoms, atoms + n);
      XFree(data);
    }
  }
  return info;
}

// Looks only at direct children of the root, in stacking order from the bottom, and compares the
// class part of WM_CLASS, not the instance. Both hint strings belong to the caller and are freed
// whether or not they match.
std::vector<unsigned long> FindWindowsByClass(platform::x11::Connection& c, const std::string& wm_class) {
  Display* d = c.display();
  std::vector<unsigned long> out;
  platform::x11::ErrorTrap trap(c);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XClassHint hint;
      if (XGetClassHint(d, children[i], &hint)) {
        if (hint.res_class && wm_class == hint.res_class) out.push_back(children[i]);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    if (children) XFree(children);
  }
  return out;
}

// Returns the pixels row by row: with a width of 100, the pixel at x 5, y 2 has index 205. If the
// image can't be fetched, the result is empty.
std::vector<std::uint32_t> ReadPixels(platform::x11::Connection& c, unsigned long w, int width, int height) {
  Display* d = c.display();
  std::vector<std::uint32_t> out;
  XImage* image = nullptr;
  {
    platform::x11::ErrorTrap trap(c);
    image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  }
  if (!image) return out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
  }
  XDestroyImage(image);
  return out;
}

void PointerMove(platform::x11::Connection& c, int x, int y) {
  Display* d = c.display();
  // Screen -1 means the screen the pointer is on, and the coordinates are absolute there.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  // Waits until the server has handled the request, so a following check doesn't run ahead of the
  // movement.
  XSync(d, False);
}

// Sends one half of a click with button 1; a full click needs a press and then a release, made
// where the pointer stands.
void PointerButton(platform::x11::Connection& c, bool press) {
  Display* d = c.display();
  XTestFakeButtonEvent(d, 1, press ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace qvtest
