#pragma once
// What a painter keeps from one frame to the next.
//
// Each overlay kind paints on its own thread, and that thread owns one PainterState for its
// kind, which it hands to paint_overlay with every frame. A painter keeps its records in it by
// type: `state.record<LapTimerState>()` gives the record, made with its initial value on first
// use and kept until the bundle is dropped with the thread. Painters hold no thread_local or
// static state of their own, so a test drives a painter through a sequence of frames with a
// bundle of its own and no thread at all.
//
//   struct LapTimerState { ... };                      // the painter's own record type
//   void paint_lap_timer(const PaintFrame& f, PainterState& state) {
//     LapTimerState& st = state.session_record<LapTimerState>(f.snapshot);  // reset per session
//     ...
//   }
//
// A bundle belongs to one thread; nothing in it is locked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "capture/engine/runtime_snapshot.h"
#include "qv_overlays/src/overlay_kind.h"

namespace qv::paint {

// Watches for a new session: the session type changed, or the session clock went back by more
// than 5 s since the previous frame. Call observe() once per frame, before using the state it
// guards; it then remembers this frame's type and clock.
struct SessionWatch {
  bool seen = false;
  std::int32_t session_type = 0;
  double session_time = 0;

  // True when the guarded state must start afresh. The first frame is not a new session.
  bool observe(std::int32_t type, double time);
  bool observe(const omb::RuntimeSnapshot& s) { return observe(s.session_type, s.session_time); }
};

class PainterState {
 public:
  explicit PainterState(OverlayKind kind) : kind_(kind) {}
  PainterState(const PainterState&) = delete;
  PainterState& operator=(const PainterState&) = delete;
  PainterState(PainterState&&) = default;
  PainterState& operator=(PainterState&&) = default;

  OverlayKind kind() const { return kind_; }

  // The bundle's record of type T (default-constructed on first use).
  template <class T>
  T& record() {
    if (void* p = find(tag<T>())) return *static_cast<T*>(p);
    Owned value(new T(), [](void* p) { delete static_cast<T*>(p); });
    T* raw = static_cast<T*>(value.get());
    entries_.push_back(Entry{tag<T>(), std::move(value)});
    return *raw;
  }

  // The record of type T, replaced by a fresh T when the snapshot starts a new session (see
  // SessionWatch). The record has a watch of its own; calling this more than once in a frame
  // is harmless (the later calls see the same session).
  template <class T>
  T& session_record(const omb::RuntimeSnapshot& s) {
    Watched<T>& w = record<Watched<T>>();
    if (w.watch.observe(s) || !w.value) w.value = std::make_unique<T>();
    return *w.value;
  }

  // Whether a record of type T exists.
  template <class T>
  bool has() const {
    return find(tag<T>()) != nullptr || find(tag<Watched<T>>()) != nullptr;
  }

  // Drops every record: the next frame starts as the first one did.
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  template <class T>
  struct Watched {
    SessionWatch watch;
    std::unique_ptr<T> value;
  };
  template <class T>
  struct Tag {
    static constexpr char id = 0;
  };
  template <class T>
  static const void* tag() {
    return &Tag<T>::id;
  }

  using Owned = std::unique_ptr<void, void (*)(void*)>;
  struct Entry {
    const void* tag;
    Owned value;
  };

  void* find(const void* tag) const {
    for (const Entry& e : entries_) {
      if (e.tag == tag) return e.value.get();
    }
    return nullptr;
  }

  OverlayKind kind_;
  std::vector<Entry> entries_;
};

}  // namespace qv::paint
