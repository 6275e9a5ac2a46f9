/*
 * Looks for a window that an already running copy of the program owns and raises it.
 * HandOverToRunningInstance repeats the search, and each search walks the window tree from the
 * root of one screen after another until something matches. A candidate must carry the main
 * window's class, and the process it names must run the expected executable, which is looked up in
 * /proc. No state is kept between searches.
 */
#include "shell/running_instance.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/text.h"
#include "shell/main_window.h"

namespace omb {

namespace x11 = platform::x11;

namespace {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool HasMainWindowClass(Display* d, Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return false;
  const bool match = hint.res_class != nullptr && std::strcmp(hint.res_class, kMainWindowClass) == 0;
  // Xlib allocates both strings for the caller, so they are freed here, after the comparison has
  // used them.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

long WindowPid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  // The length of 1 counts 32-bit units, enough for one pid. A missing property or one of another
  // type fails the format and count tests, and the result stays 0.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so reading
    // it as a 32-bit type would be wrong.
    pid = reinterpret_cast<long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool IsOurs(Display* d, Window w, std::string_view image_name) {
  // The class test comes first, so /proc is read only for windows that already look right.
  if (!HasMainWindowClass(d, w)) return false;
  const long pid = WindowPid(d, w);
  if (pid <= 0) return false;
  return platform::EqualsIgnoreAsciiCase(ProcessImageName(pid), image_name);
}

// Root children, and one level below them for window managers that reparent clients into
// frames.
Window Search(Display* d, Window parent, std::string_view image_name, int depth) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, parent, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  // Top of the stacking order first.
  for (unsigned int i = count; i-- > 0 && found == 0;) {
    if (IsOurs(d, children[i], image_name)) {
      found = children[i];
    } else if (depth > 0) {
      // A depth of 1 at the root reaches the children of a frame, where the depth is 0 and the
      // descent ends.
      found = Search(d, children[i], image_name, depth - 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::string ProcessImageName(long pid) {
  if (pid <= 0) return {};
  const std::string dir = "/proc/" + std::to_string(pid);
  std::array<char, 4096> buf{};
  // readlink adds no terminating zero, so the path is built from the returned length.
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string_view path(buf.data(), static_cast<std::size_t>(n));
    // Linux appends this mark once the running file has been unlinked, for instance by an update:
    // "/opt/a/tool (deleted)" must still give "tool".
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
      path.remove_suffix(kDeleted.size());
    }
    return std::string(BaseName(path));
  }
  const int fd = ::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  do {
    n = ::read(fd, buf.data(), buf.size() - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  // The arguments are separated by zero bytes, so strlen stops after argv[0]. The read leaves one
  // byte free for this terminator.
  buf[static_cast<std::size_t>(n)] = '\0';
  return std::string(BaseName(std::string_view(buf.data(), std::strlen(buf.data()))));
}

unsigned long FindRunningInstanceWindow(x11::Connection& connection, std::string_view image_name) {
  Display* d = connection.display();
  if (d == nullptr || connection.lost()) return 0;
  x11::ErrorTrap trap(connection);  // windows may vanish while we look at them
  Window found = 0;
  for (int screen = 0; screen < ScreenCount(d) && found == 0; ++screen) {
    found = Search(d, RootWindow(d, screen), image_name, 1);
  }
  trap.Sync();
  return found;
}

bool HandOverToRunningInstance(x11::Connection& connection, std::string_view image_name, int attempts,
                               const std::function<void()>& pause) {
  // With zero or negative attempts nothing is searched and the result is false.
  for (int i = 0; i < attempts; ++i) {
    const unsigned long window = FindRunningInstanceWindow(connection, image_name);
    if (window != 0) {
      BringToFront(connection, window);
      return true;
    }
    if (pause) pause();
  }
  return false;
}

}  // namespace omb
