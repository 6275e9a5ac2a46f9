// Text drawn on many threads at once, as the overlay threads do: each thread has its own Pango
// font map and caches, while Cairo shares the scaled fonts of the same face, size and options,
// and the FreeType face of each font file, between all of them. Cairo 1.16 is not safe when
// threads use them at once: the last reference to a font going on one thread while another
// takes it up again from Cairo's cache (an assertion, "! scaled_font->cache_frozen", aborts
// the program), a font freed while another thread evicts its glyphs (both threads wait for each
// other for ever), and with more than ten font files in use (here Barlow and Inter in nine
// weights) a face closed while another thread reads glyphs from it (a crash).
//
// The default run takes a few seconds. QV_TEXT_STRESS_SECONDS=<n> makes it run for n seconds
// (a long run by hand); QV_TEXT_STRESS_THREADS=<n> sets the number of drawing threads
// (default 12).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "qv_overlays/src/draw/canvas_cairo.h"
#include "qv_overlays/src/draw/draw2d.h"
#include "qv_overlays/src/draw/text_engine.h"

namespace {
using namespace qv::draw2d;
using Clock = std::chrono::steady_clock;

int env_number(const char* name, int fallback, int low, int high) {
  const std::string text = platform::GetEnv(name);
  if (text.empty()) return fallback;
  return std::clamp(std::atoi(text.c_str()), low, high);
}

// One drawing thread's work until `until`: new texts in a few formats that every thread
// uses, each drawn through a mask of its own (Cairo's drawing font goes when the mask's
// context does), now and then under a transform or as a text block, and a text in one of many
// other sizes (more fonts than Cairo keeps unused ones for). The thread's layout cache is
// emptied often, so its references to the fonts come and go. Returns the texts drawn.
long draw_until(Clock::time_point until, unsigned seed) {
  CairoCanvas canvas(320, 64);
  long texts = 0;
  const char* families[] = {"Barlow", "Inter"};
  while (Clock::now() < until) {
    for (int i = 0; i < 64 && Clock::now() < until; ++i, ++texts) {
      seed = seed * 1103515245u + 12345u;
      const char* family = families[(seed >> 4) & 1];
      const bool rare = (seed >> 24) % 16 == 0;
      const float size = rare ? 8.0f + static_cast<float>((seed >> 8) % 160) * 0.25f
                              : 12.0f + static_cast<float>((seed >> 8) % 3) * 2.0f;
      const int weight = 100 + 100 * static_cast<int>((seed >> 16) % 9);
      const TextFormatRef format = text_format_with(family, size, weight, false);
      const std::string text = "Lap " + std::to_string((seed >> 12) % 1000) + " Gap +" + std::to_string(seed % 997) + " Qxyzjvw";
      // A fraction of a pixel of its own each time: a mask is rendered for it.
      const float x = static_cast<float>(seed % 64) / 16.0f;
      draw_text(canvas, text, format, {x, 2, 320, 62}, {1, 1, 1, 1});
      switch ((seed >> 20) % 8) {
        case 0:  // glyphs under a transform, in a font Cairo scales for it
        case 1:
        case 2:
          canvas.set_transform(Matrix::scale_translate(1.0f + static_cast<float>((seed >> 6) % 256) / 128.0f, 0, 0));
          draw_text(canvas, text, format, {0, 0, 250, 50}, {1, 1, 1, 1});
          canvas.set_transform(Matrix::identity());
          break;
        case 3:
          canvas.draw_text_block(text_block(format, "Lap " + text, 120, {}), {2, 2}, {1, 1, 1, 1});
          break;
        default:
          break;
      }
    }
    text_engine::clear_layout_cache();
  }
  return texts;
}

// Threads draw text in the same fonts for a while; each ends after a part of the time and a
// new one takes its place, so font maps go away too. The run must end without an abort (the
// test program would die) and without threads stuck inside Cairo (waited for with a deadline
// far beyond the run's length).
TEST(TextThreads, ManyThreadsDrawTheSameFontsWhileTheirFontsComeAndGo) {
  const int seconds = env_number("QV_TEXT_STRESS_SECONDS", 4, 1, 24 * 3600);
  const int threads = env_number("QV_TEXT_STRESS_THREADS", 12, 1, 256);
  constexpr int kLives = 4;  // threads that take a drawing slot in turn
  const auto start = Clock::now();
  const auto life = std::chrono::milliseconds(seconds * 1000 / kLives);

  std::mutex mutex;
  std::condition_variable cv;
  int ended = 0;
  std::atomic<long> texts{0};
  std::vector<std::thread> slots;
  for (int t = 0; t < threads; ++t) {
    slots.emplace_back([&, t] {
      for (int l = 0; l < kLives; ++l) {
        std::thread one([&, t, l] {
          texts += draw_until(start + life * (l + 1), static_cast<unsigned>(t * 7919 + l * 104729 + 1));
        });
        one.join();
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++ended;
      cv.notify_all();
    });
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(mutex);
    done = cv.wait_until(lock, start + std::chrono::seconds(seconds) + std::chrono::seconds(240),
                         [&] { return ended == threads; });
  }
  if (!done) {
    // The threads cannot be joined: report and end the program here.
    ADD_FAILURE() << threads - ended << " of " << threads
                  << " drawing threads never finished: stuck inside Cairo or Pango";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (std::thread& s : slots) s.join();
  EXPECT_GT(texts.load(), 0);
  std::printf("%d threads drew %ld texts in %d s\n", threads, texts.load(), seconds);
}

}  // namespace
