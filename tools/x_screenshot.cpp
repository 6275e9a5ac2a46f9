// Writes the whole X screen to a PNG and describes the overlay windows on it: for each viewable
// window of class "QuorvalenOverlayWindow", its title, rectangle, how much of it differs from
// the desktop's colour (the most common colour of the screen) and what is drawn in its content
// area, below the title strip and inside the card's margins.
//
// The content area is the window less 16 px at the left, right and bottom and 46 px at the top
// (where an overlay's content starts under its title). An overlay that shows only its card and
// title has a single colour there, the card's; "content_drawn_pixels" counts the pixels of the
// area that differ from its most common colour by more than 24 in a channel, so that text,
// bars, dots and lines count and faint tints (a row stripe, a shadow) do not.
//
//   x_screenshot --out FILE.png [--overlays FILE.json]
//   x_screenshot --set-root-color RRGGBB      paints the desktop in one colour and exits
//   x_screenshot --screen-info                prints the screen's width and height and the X
//                                             server's process id (0 where it is not known: a
//                                             server reached over TCP, or outside this
//                                             process's process table), e.g. "1366 768 812"
//
// Exit code 0 when done, 2 for bad arguments; when no X server takes this client, 1 when none
// is at DISPLAY, 3 when the one there answered and refused it (its reason is said, e.g. that it
// wants an authorization cookie) and 4 when it did not answer within a few seconds (a stuck
// server: the connection is made and no reply ever comes), or stopped answering once connected
// (no reply within kWorkSeconds while the screen is read or painted: a server stopped, say).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr char kOverlayClass[] = "QuorvalenOverlayWindow";

struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

int ShiftOf(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

bool Grab(Display* d, Shot* shot) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(d, root, &wa)) return false;
  XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(wa.width), static_cast<unsigned>(wa.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  shot->width = wa.width;
  shot->height = wa.height;
  shot->pixels.resize(static_cast<std::size_t>(wa.width) * static_cast<std::size_t>(wa.height));
  const int rs = ShiftOf(image->red_mask), gs = ShiftOf(image->green_mask), bs = ShiftOf(image->blue_mask);
  const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
  for (int y = 0; y < wa.height; ++y) {
    for (int x = 0; x < wa.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      auto scale = [](unsigned long v, unsigned long max) {
        return max == 0 ? 0u : static_cast<std::uint32_t>(v * 255 / max);
      };
      const std::uint32_t r = scale((p >> rs) & rm, rm), g = scale((p >> gs) & gm, gm), b = scale((p >> bs) & bm, bm);
      shot->pixels[static_cast<std::size_t>(y) * wa.width + x] = (r << 16) | (g << 8) | b;
    }
  }
  XDestroyImage(image);
  return true;
}

bool WritePng(const Shot& shot, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < shot.height; ++y) {
    std::memcpy(data + static_cast<std::size_t>(y) * stride, &shot.pixels[static_cast<std::size_t>(y) * shot.width],
                static_cast<std::size_t>(shot.width) * 4);
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

std::string WindowTitle(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// The process at the other end of the connection: the X server, when it is reached through a
// local socket; 0 otherwise.
long ServerPid(Display* d) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return 0;
  return peer.pid > 0 ? static_cast<long>(peer.pid) : 0;
}

constexpr int kContentInset = 16;  // the card's margin at the left, right and bottom
constexpr int kContentTop = 46;    // the title strip and the gap under it
constexpr int kDrawnDifference = 24;

struct ContentArea {
  std::size_t pixels = 0;
  std::size_t drawn = 0;
};

// The screen's rectangle [x0, x1) x [y0, y1), clipped to the screen: its pixel count and how
// many of its pixels stand out from its most common colour.
ContentArea DescribeContent(const Shot& shot, int x0, int y0, int x1, int y1) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(shot.width, x1);
  y1 = std::min(shot.height, y1);
  ContentArea area;
  if (x0 >= x1 || y0 >= y1) return area;
  std::unordered_map<std::uint32_t, std::size_t> histogram;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) ++histogram[shot.pixels[static_cast<std::size_t>(y) * shot.width + x]];
  }
  std::uint32_t card = 0;
  std::size_t best = 0;
  for (const auto& [colour, n] : histogram) {
    if (n > best) {
      best = n;
      card = colour;
    }
  }
  auto channel = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
  for (const auto& [colour, n] : histogram) {
    area.pixels += n;
    for (int shift : {0, 8, 16}) {
      if (std::abs(channel(colour, shift) - channel(card, shift)) > kDrawnDifference) {
        area.drawn += n;
        break;
      }
    }
  }
  return area;
}

nlohmann::json DescribeOverlays(Display* d, const Shot& shot) {
  // The desktop's colour: the most common one on the screen.
  std::unordered_map<std::uint32_t, std::size_t> histogram;
  for (std::size_t i = 0; i < shot.pixels.size(); i += 7) ++histogram[shot.pixels[i]];
  std::uint32_t background = 0;
  std::size_t best = 0;
  for (const auto& [colour, n] : histogram) {
    if (n > best) {
      best = n;
      background = colour;
    }
  }

  nlohmann::json overlays = nlohmann::json::array();
  Window root_return = 0, parent_return = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent_return, &children, &n)) return overlays;
  for (unsigned int i = 0; i < n; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    const bool ours = hint.res_class != nullptr && std::strcmp(hint.res_class, kOverlayClass) == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!ours) continue;
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable) continue;
    const int x0 = std::max(0, wa.x), y0 = std::max(0, wa.y);
    const int x1 = std::min(shot.width, wa.x + wa.width), y1 = std::min(shot.height, wa.y + wa.height);
    std::size_t total = 0, differing = 0;
    std::unordered_set<std::uint32_t> colours;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const std::uint32_t p = shot.pixels[static_cast<std::size_t>(y) * shot.width + x];
        ++total;
        if (p != background) ++differing;
        if (colours.size() < 4096) colours.insert(p);
      }
    }
    const ContentArea content = DescribeContent(shot, wa.x + kContentInset, wa.y + kContentTop,
                                                wa.x + wa.width - kContentInset,
                                                wa.y + wa.height - kContentInset);
    overlays.push_back({{"title", WindowTitle(d, children[i])},
                        {"x", wa.x},
                        {"y", wa.y},
                        {"width", wa.width},
                        {"height", wa.height},
                        {"visible_pixels", total},
                        {"non_background_fraction", total ? static_cast<double>(differing) / total : 0.0},
                        {"colours", colours.size()},
                        {"content_pixels", content.pixels},
                        {"content_drawn_pixels", content.drawn}});
  }
  if (children != nullptr) XFree(children);
  return overlays;
}

// How long the X server has to answer the connection (and, for --screen-info, the question of
// the screen's size). A server that runs answers in milliseconds, a busy one well within this.
constexpr unsigned kAnswerSeconds = 5;

// How long the X server has to answer each part of the work once connected (reading the screen,
// looking at its windows, painting the desktop): far more than the largest screen takes.
constexpr unsigned kWorkSeconds = 60;

constexpr int kExitNoServer = 1;
constexpr int kExitRefused = 3;
constexpr int kExitNoAnswer = 4;

// Standard error while the connection is made: Xlib writes a refusing server's reason there.
volatile sig_atomic_t g_stderr = STDERR_FILENO;
char g_no_answer[160];  // the message for a server that did not answer, made before the wait
char g_stopped_answering[160];  // and for one that stopped answering once connected

void NoAnswer(int) {
  const ssize_t ignored = write(g_stderr, g_no_answer, std::strlen(g_no_answer));
  (void)ignored;
  _exit(kExitNoAnswer);
}

// The display named by DISPLAY, waited for at most kAnswerSeconds (the alarm stays set: the
// caller clears it once it has had the answers it waits for). nullptr, said on standard error,
// when no server takes this client; *exit_code then tells why.
Display* OpenDisplay(int* exit_code) {
  const char* name = std::getenv("DISPLAY");
  std::snprintf(g_no_answer, sizeof g_no_answer,
                "x_screenshot: the X server at DISPLAY=%s did not answer within %u s\n", name != nullptr ? name : "",
                kAnswerSeconds);
  std::snprintf(g_stopped_answering, sizeof g_stopped_answering,
                "x_screenshot: the X server at DISPLAY=%s stopped answering (no reply within %u s)\n",
                name != nullptr ? name : "", kWorkSeconds);
  struct sigaction on_alarm {};
  on_alarm.sa_handler = &NoAnswer;
  sigaction(SIGALRM, &on_alarm, nullptr);
  // A server that answers and refuses the client gives its reason, which Xlib writes to standard
  // error: read through a pipe, to tell it from no server at all.
  int reason_pipe[2] = {-1, -1};
  const int saved_stderr = dup(STDERR_FILENO);
  const bool capture = saved_stderr >= 0 && pipe2(reason_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (capture) {
    g_stderr = saved_stderr;
    dup2(reason_pipe[1], STDERR_FILENO);
    close(reason_pipe[1]);
  }
  alarm(kAnswerSeconds);
  Display* d = XOpenDisplay(nullptr);
  std::string reason;
  if (capture) {
    dup2(saved_stderr, STDERR_FILENO);
    g_stderr = STDERR_FILENO;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(reason_pipe[0], buffer, sizeof buffer)) > 0) reason.append(buffer, static_cast<std::size_t>(n));
    close(reason_pipe[0]);
  }
  if (saved_stderr >= 0) close(saved_stderr);
  if (d != nullptr) return d;
  alarm(0);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) reason.pop_back();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  if (reason.empty()) {
    std::fprintf(stderr, "x_screenshot: no X display\n");
    *exit_code = kExitNoServer;
  } else {
    std::fprintf(stderr, "x_screenshot: the X server at DISPLAY=%s refused this client (%s)\n",
                 name != nullptr ? name : "", reason.c_str());
    *exit_code = kExitRefused;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, overlays_path, root_colour;
  bool screen_info = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--screen-info") {
      screen_info = true;
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--overlays" && i + 1 < argc) {
      overlays_path = argv[++i];
    } else if (arg == "--set-root-color" && i + 1 < argc) {
      root_colour = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s --out FILE.png [--overlays FILE.json] | --set-root-color RRGGBB | --screen-info\n",
                   argv[0]);
      return 2;
    }
  }
  int failed = 0;
  Display* d = OpenDisplay(&failed);
  if (d == nullptr) return failed;
  XSetErrorHandler(&IgnoreErrors);  // windows may go away while we look at them

  if (screen_info) {
    XWindowAttributes wa{};
    const bool ok = XGetWindowAttributes(d, DefaultRootWindow(d), &wa) != 0;
    alarm(0);
    if (ok) std::printf("%d %d %ld\n", wa.width, wa.height, ServerPid(d));
    XCloseDisplay(d);
    if (!ok) std::fprintf(stderr, "x_screenshot: could not read the screen's size\n");
    return ok ? 0 : 1;
  }

  // Connected: each part of what follows waits for the server at most kWorkSeconds.
  alarm(0);
  std::memcpy(g_no_answer, g_stopped_answering, sizeof g_no_answer);
  alarm(kWorkSeconds);
  if (!root_colour.empty()) {
    unsigned long rgb = std::strtoul(root_colour.c_str(), nullptr, 16) & 0xFFFFFF;
    XColor colour{};
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour);
    XSetWindowBackground(d, DefaultRootWindow(d), colour.pixel);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    alarm(0);
    XCloseDisplay(d);
    return 0;
  }
  if (out.empty()) {
    std::fprintf(stderr, "x_screenshot: --out FILE.png is required\n");
    return 2;
  }
  Shot shot;
  const bool grabbed = Grab(d, &shot);
  alarm(0);  // the picture is this program's own work from here
  if (!grabbed || !WritePng(shot, out)) {
    std::fprintf(stderr, "x_screenshot: could not read the screen or write %s\n", out.c_str());
    alarm(kWorkSeconds);
    XCloseDisplay(d);
    return 1;
  }
  alarm(kWorkSeconds);  // the server's work again: the windows, and the goodbye
  if (!overlays_path.empty()) {
    std::ofstream file(overlays_path, std::ios::trunc);
    file << DescribeOverlays(d, shot).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  XCloseDisplay(d);
  return 0;
}
