#pragma once
// The overlay renderer on X11: frames are drawn into a 32-bit premultiplied ARGB Cairo image,
// each only where it differs from the frame before (draw/redraw.h), and what changed is put
// into the window (depth 32, the same pixel layout) through MIT-SHM when the server shares
// memory with us, else as a plain image sent over the connection. The last frame is kept, so
// an exposed window is shown again without a repaint.

#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/x11.h"
#include "qv_overlays/src/frame_loop.h"
#include "qv_overlays/src/frame_pacing.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/redraw.h"

namespace qv::renderer {

class X11Renderer final : public host::OverlayRenderer {
 public:
  // `visual` is the window's Xlib Visual*. Raises DEVICE_GENERATION. Null, with the reason in
  // `error`, when no image of that size can be made. Frames are paced to the screen's refresh
  // rate (screen_refresh_period).
  static std::unique_ptr<X11Renderer> create(platform::x11::Connection& connection, unsigned long window,
                                             void* visual, std::uint32_t width, std::uint32_t height,
                                             bool shared_memory, std::string& error);
  ~X11Renderer() override;

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  bool resize(std::uint32_t width, std::uint32_t height) override;
  void wait_for_frame() override;
  bool draw(const draw2d::RecordingCanvas& frame, const draw2d::RecordingCanvas* shown) override;
  bool end_frame(std::string& error) override;

  // Puts the last frame into the window again (after an exposure).
  void represent();
  bool uses_shared_memory() const { return shm_ != nullptr; }
  // The answer that confirms the server's copy of the image put last is still to be read: it
  // is read when the next frame begins (until then the connection need not be watched for it).
  bool copy_pending() const { return copy_ != Copy::Done; }
  cairo_surface_t* surface() const { return surface_; }
  std::chrono::nanoseconds refresh_period() const { return pacer_.period(); }

 private:
  struct Shm;
  X11Renderer(platform::x11::Connection& connection, unsigned long window, void* visual, bool shared_memory,
              std::chrono::nanoseconds refresh_period);
  bool allocate(std::uint32_t width, std::uint32_t height, std::string& error);
  void release();
  // Puts the region of the image into the window; with shared memory the server copies it
  // later.
  void put(const draw2d::Region& region);
  // Returns once the server has copied the image put last (at once when it has).
  void confirm_copy();
  void request_copy_confirmation();

  platform::x11::Connection& connection_;
  unsigned long window_;
  void* visual_;
  void* gc_ = nullptr;
  bool want_shm_;
  std::unique_ptr<Shm> shm_;
  void* image_ = nullptr;  // XImage*
  cairo_surface_t* surface_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  bool has_frame_ = false;  // the image holds a frame drawn
  draw2d::FrameRedraw redraw_;
  draw2d::Region changed_;  // what the last frame drawn changed
  // Where the image may hold pixels that are not transparent (none: nowhere).
  std::optional<draw2d::PixelBox> content_;
  FramePacer pacer_;
  // Whether the server may still read the image put last from the shared memory (Requested:
  // the request whose answer confirms it has been sent).
  enum class Copy { Done, Unconfirmed, Requested } copy_ = Copy::Done;
  unsigned long copy_confirmation_ = 0;  // the request whose answer confirms it (Requested)
};

// The refresh period of the screen, read once per process through the first connection that
// asks: the rate RandR reports for the mode of the primary output's CRTC, else of the first
// CRTC that shows a mode (the current configuration, without probing the outputs); the
// default rate when the server has no RandR 1.3 or reports no rate (as virtual servers do).
std::chrono::nanoseconds screen_refresh_period(platform::x11::Connection& connection);

// Process-wide present figures, for benchmarks and tests: frames presented, the pixels and the
// time spent putting them into windows (for shared memory, sending the request: the server's
// copy is confirmed when the next frame is drawn).
struct PresentStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> nanoseconds{0};
  std::atomic<std::uint64_t> shared_memory_frames{0};
  std::atomic<std::uint64_t> pixels{0};  // put into windows (a pixel in two boxes counts twice)
};
PresentStats& present_stats();
// Time this thread's renderers spent waiting for their previous frame to be shown, in all.
std::uint64_t frame_wait_nanoseconds_of_this_thread();

}  // namespace qv::renderer
