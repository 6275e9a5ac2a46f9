#include "qv_overlays/src/renderer.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qv_overlays/src/draw/draw2d.h"

namespace qv::renderer {

struct X11Renderer::Shm {
  XShmSegmentInfo info{};
};

PresentStats& present_stats() {
  static PresentStats stats;
  return stats;
}

namespace {
thread_local std::uint64_t t_frame_wait_ns = 0;
}

std::uint64_t frame_wait_nanoseconds_of_this_thread() { return t_frame_wait_ns; }

namespace {

double crtc_refresh_rate(Display* display, XRRScreenResources* resources, RRCrtc crtc) {
  XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
  if (!info) return 0;
  const RRMode mode = info->mode;
  XRRFreeCrtcInfo(info);
  if (mode == None) return 0;
  for (int i = 0; i < resources->nmode; ++i) {
    const XRRModeInfo& m = resources->modes[i];
    if (m.id == mode) {
      return mode_refresh_rate(static_cast<double>(m.dotClock), m.hTotal, m.vTotal,
                               (m.modeFlags & RR_DoubleScan) != 0, (m.modeFlags & RR_Interlace) != 0);
    }
  }
  return 0;
}

double query_screen_refresh_rate(platform::x11::Connection& connection) {
  Display* display = connection.display();
  platform::x11::ErrorTrap trap(connection);  // an output gone meanwhile is no error to log
  double rate = 0;
  {
    auto lock = platform::x11::LockExtensions();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 3))) {
      const Window root = DefaultRootWindow(display);
      if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
        if (const RROutput primary = XRRGetOutputPrimary(display, root)) {
          if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
            if (output->crtc != None) rate = crtc_refresh_rate(display, resources, output->crtc);
            XRRFreeOutputInfo(output);
          }
        }
        for (int i = 0; rate <= 0 && i < resources->ncrtc; ++i) {
          rate = crtc_refresh_rate(display, resources, resources->crtcs[i]);
        }
        XRRFreeScreenResources(resources);
      }
    }
  }
  trap.Sync();
  return rate;
}

}  // namespace

std::chrono::nanoseconds screen_refresh_period(platform::x11::Connection& connection) {
  static std::atomic<std::int64_t> known_ns{0};
  if (const std::int64_t ns = known_ns.load(std::memory_order_relaxed)) return std::chrono::nanoseconds(ns);
  const std::chrono::nanoseconds period =
      refresh_period(connection.lost() ? 0.0 : query_screen_refresh_rate(connection));
  known_ns.store(period.count(), std::memory_order_relaxed);
  return period;
}

X11Renderer::X11Renderer(platform::x11::Connection& connection, unsigned long window, void* visual,
                         bool shared_memory, std::chrono::nanoseconds refresh_period)
    : connection_(connection), window_(window), visual_(visual), want_shm_(shared_memory), pacer_(refresh_period) {}

std::unique_ptr<X11Renderer> X11Renderer::create(platform::x11::Connection& connection, unsigned long window,
                                                 void* visual, std::uint32_t width, std::uint32_t height,
                                                 bool shared_memory, std::string& error) {
  if (connection.lost()) {
    error = "the connection to the X server is lost";
    return nullptr;
  }
  Display* display = connection.display();
  if (shared_memory) {
    auto lock = platform::x11::LockExtensions();
    shared_memory = XShmQueryExtension(display) == True;
  }
  std::unique_ptr<X11Renderer> r(
      new X11Renderer(connection, window, visual, shared_memory, screen_refresh_period(connection)));
  r->gc_ = XCreateGC(display, window, 0, nullptr);
  if (!r->allocate(width, height, error)) return nullptr;
  draw2d::raise_device_generation();
  return r;
}

X11Renderer::~X11Renderer() {
  release();
  if (gc_) XFreeGC(connection_.display(), static_cast<GC>(gc_));
}

void X11Renderer::release() {
  confirm_copy();
  if (surface_) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  Display* display = connection_.display();
  auto* image = static_cast<XImage*>(image_);
  if (shm_) {
    {
      auto lock = platform::x11::LockExtensions();
      XShmDetach(display, &shm_->info);
    }
    XSync(display, False);  // the server lets go of the segment before we do
    if (image) image->data = nullptr;
    shmdt(shm_->info.shmaddr);
    shm_.reset();
  }
  if (image) XDestroyImage(image);  // frees a plain image's pixels too
  image_ = nullptr;
  width_ = height_ = 0;
  has_frame_ = false;
}

bool X11Renderer::allocate(std::uint32_t width, std::uint32_t height, std::string& error) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) {
    error = "invalid image size " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  Display* display = connection_.display();
  auto* visual = static_cast<Visual*>(visual_);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
  const std::size_t bytes = static_cast<std::size_t>(stride) * height;
  XImage* image = nullptr;

  if (want_shm_) {
    auto shm = std::make_unique<Shm>();
    {
      auto lock = platform::x11::LockExtensions();
      image = XShmCreateImage(display, visual, 32, ZPixmap, nullptr, &shm->info, width, height);
    }
    if (image && image->bytes_per_line == stride) {
      shm->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (shm->info.shmid >= 0) {
        void* addr = shmat(shm->info.shmid, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          shm->info.shmaddr = image->data = static_cast<char*>(addr);
          shm->info.readOnly = True;
          platform::x11::ErrorTrap trap(connection_);
          Bool sent;
          {
            auto lock = platform::x11::LockExtensions();
            sent = XShmAttach(display, &shm->info);
          }
          const bool attached = sent && trap.Sync() == 0;
          // Marked for removal now: it goes away with the last detach, even after a crash.
          shmctl(shm->info.shmid, IPC_RMID, nullptr);
          if (attached) {
            shm_ = std::move(shm);
          } else {
            image->data = nullptr;
            shmdt(addr);
          }
        } else {
          shmctl(shm->info.shmid, IPC_RMID, nullptr);
        }
      }
    }
    if (!shm_ && image) {
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
    // A server that cannot share memory with us (another machine, no rights) gets plain
    // images from now on.
    if (!shm_) want_shm_ = false;
  }

  if (!image) {
    char* data = static_cast<char*>(std::calloc(bytes, 1));
    if (!data) {
      error = "out of memory for a " + std::to_string(width) + "x" + std::to_string(height) + " image";
      return false;
    }
    image = XCreateImage(display, visual, 32, ZPixmap, 0, data, width, height, 32, stride);
    if (!image) {
      std::free(data);
      error = "the X library refused a 32-bit image of " + std::to_string(width) + "x" + std::to_string(height);
      return false;
    }
  }
  image_ = image;
  surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image->data), CAIRO_FORMAT_ARGB32,
                                                 static_cast<int>(width), static_cast<int>(height), stride);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    error = std::string("cairo: ") + cairo_status_to_string(cairo_surface_status(surface_));
    release();
    return false;
  }
  width_ = width;
  height_ = height;
  has_frame_ = false;
  content_.reset();  // new memory, all zero: transparent throughout
  return true;
}

bool X11Renderer::resize(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return true;
  const std::uint32_t old_w = width_, old_h = height_;
  release();
  std::string error;
  if (allocate(width, height, error)) return true;
  // Keep an image of the old size to draw on; the resize is tried again next frame. When
  // even that fails the size reads 0 and frames are skipped until an allocation succeeds.
  allocate(old_w, old_h, error);
  return false;
}

void X11Renderer::wait_for_frame() {
  const auto start = std::chrono::steady_clock::now();
  pacer_.wait_for_frame();
  t_frame_wait_ns += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

void X11Renderer::request_copy_confirmation() {
  // A request with an answer, sent right after the image: the server answers once it has
  // handled the image, so by the next frame the answer is here and reading it costs no wait.
  Display* dpy = connection_.display();
  LockDisplay(dpy);
  xReq* req;
  GetEmptyReq(GetInputFocus, req);
  (void)req;
  copy_confirmation_ = NextRequest(dpy) - 1;
  // Sent without looking for what the server sent meanwhile (XFlush reads the connection too,
  // a system call or two for nothing each frame): the thread reads that before it waits.
  _XSend(dpy, nullptr, 0);
  UnlockDisplay(dpy);
  copy_ = Copy::Requested;
}

void X11Renderer::confirm_copy() {
  if (copy_ == Copy::Done) return;
  Display* dpy = connection_.display();
  if (copy_ == Copy::Requested && NextRequest(dpy) - 1 == copy_confirmation_) {
    // The answer to the last request sent, read as XSync reads its own (a lost connection
    // returns at once).
    LockDisplay(dpy);
    xGetInputFocusReply reply;
    _XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xTrue);
    UnlockDisplay(dpy);
    SyncHandle();
  } else {
    XSync(dpy, False);
  }
  copy_ = Copy::Done;
}

bool X11Renderer::draw(const draw2d::RecordingCanvas& frame, const draw2d::RecordingCanvas* shown) {
  confirm_copy();  // the frame draws into the memory the server reads the last one from
  // A new image (after a resize) holds no frame: the whole frame is drawn.
  changed_ = redraw_.draw(surface_, frame, has_frame_ ? shown : nullptr, content_);
  cairo_surface_flush(surface_);
  has_frame_ = true;
  return !changed_.empty();
}

void X11Renderer::put(const draw2d::Region& region) {
  Display* display = connection_.display();
  auto* image = static_cast<XImage*>(image_);
  if (shm_) {
    {
      auto lock = platform::x11::LockExtensions();
      for (const draw2d::PixelBox& b : region) {
        XShmPutImage(display, window_, static_cast<GC>(gc_), image, b.x0, b.y0, b.x0, b.y0,
                     static_cast<unsigned>(b.x1 - b.x0), static_cast<unsigned>(b.y1 - b.y0), False);
      }
    }
    // The server reads the image from our memory when it gets to the request: nothing may
    // draw into it until that is confirmed (confirm_copy).
    copy_ = Copy::Unconfirmed;
    if (connection_.lost()) return;
    request_copy_confirmation();
  } else {
    for (const draw2d::PixelBox& b : region) {
      XPutImage(display, window_, static_cast<GC>(gc_), image, b.x0, b.y0, b.x0, b.y0, static_cast<unsigned>(b.x1 - b.x0),
                static_cast<unsigned>(b.y1 - b.y0));
    }
    XFlush(display);
  }
}

bool X11Renderer::end_frame(std::string& error) {
  if (connection_.lost()) {
    error = "the connection to the X server is lost";
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  pacer_.presented();  // shown at the screen's next refresh
  put(changed_);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  PresentStats& stats = present_stats();
  stats.frames.fetch_add(1, std::memory_order_relaxed);
  stats.nanoseconds.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
  if (shm_) stats.shared_memory_frames.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t pixels = 0;
  for (const draw2d::PixelBox& b : changed_) {
    pixels += static_cast<std::uint64_t>(b.x1 - b.x0) * static_cast<std::uint64_t>(b.y1 - b.y0);
  }
  stats.pixels.fetch_add(pixels, std::memory_order_relaxed);
  if (connection_.lost()) {
    error = "the connection to the X server is lost";
    return false;
  }
  return true;
}

void X11Renderer::represent() {
  if (has_frame_ && !connection_.lost()) put({draw2d::PixelBox{0, 0, static_cast<int>(width_), static_cast<int>(height_)}});
}

}  // namespace qv::renderer
