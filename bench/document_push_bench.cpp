// What a document pushed by the user interface costs the thread that pushes it (the user
// interface's thread): the overlay host's setter parses the text before it swaps the document
// in. Each kind of document is pushed as a real one is, at the most the reader accepts, in
// the shape that costs the parser most per byte, and far above the size limit (a 37 MB text,
// refused before it is parsed).
//
//   build/rel/bench/document_push_bench
//
// The figures to compare within one run: the largest accepted push of each kind against a
// real one, and the refused 37 MB push against both.

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "platform/text.h"
#include "qv_carinfo/src/idealinputs.h"
#include "qv_carinfo/src/trackmap_geo.h"
#include "qv_carinfo/src/twitch_chat.h"
#include "qv_overlays/src/heart_rate.h"
#include "qv_overlays/src/options.h"
#include "qv_overlays/src/qv_overlays.h"

namespace {

// This comes to 38,797,312 bytes. Filled can stop a little short of it, so the MB counter reads 37
// or just under.
constexpr std::size_t kHuge = 37u << 20;
// 19 characters holding 17 significant digits, as many as a double can need to survive a round
// trip through text.
constexpr const char* kLongNumber = "-1234.5678901234567";

// Repeats `unit` (joined by commas) between `head` and `tail` until the text reaches `bytes`.
std::string Filled(const std::string& head, const std::string& unit, const std::string& tail, std::size_t bytes) {
  // The result stays within `bytes` as long as head and tail alone fit; if not even one unit fits,
  // it is just head + tail. With head "[", unit "0", tail "]" and 6 bytes, two zeros go in and the
  // text is "[0,0]", 5 bytes long.
  std::string s = head;
  bool first = true;
  // The 1 is the comma, counted for the first unit too although that one gets none, so the text
  // may end short of the limit but not over it.
  while (s.size() + unit.size() + 1 + tail.size() <= bytes) {
    if (!first) s += ',';
    s += unit;
    first = false;
  }
  return s + tail;
}

// A wavy closed loop: the radius swings between 660 and 740 nine times per turn, and x is
// stretched by 1.3. The angle stops one step before the full turn, so the first point is not
// repeated at the end.
std::string Outline(int points) {
  std::string s = "{\"track_id\":1,\"length_m\":5000,\"points\":[";
  for (int i = 0; i < points; ++i) {
    const double a = 2 * std::numbers::pi * i / points;
    const double r = 700 + 40 * std::sin(9 * a);
    s += (i ? ",[" : "[") + platform::FormatDouble(r * std::cos(a) * 1.3) + "," +
         platform::FormatDouble(r * std::sin(a)) + "]";
  }
  return s + "]}";
}

// Each of the three arrays gets exactly `grid` values, matching the number announced in the head.
// They run between 0.5 and 99.5, one wave taking about 628 samples, so a grid of 2000 holds
// roughly three waves.
std::string Trace(int grid) {
  std::string s = "{\"grid\":" + std::to_string(grid);
  for (const char* key : {"throttle", "brake", "steer"}) {
    s += std::string(",\"") + key + "\":[";
    for (int i = 0; i < grid; ++i) s += (i ? "," : "") + platform::FormatDouble(50 + 49.5 * std::sin(i * 0.01));
    s += "]";
  }
  return s + "}";
}

// Every message has the same text length, so 50 messages of 80 bytes carry 4000 bytes of text plus
// the JSON around them.
std::string Chat(int messages, std::size_t text_bytes) {
  std::string s = "{\"channel\":\"somechannel\",\"messages\":[";
  for (int i = 0; i < messages; ++i) {
    s += (i ? "," : "");
    s += "{\"user\":\"viewer" + std::to_string(i) + "\",\"color\":\"#1E90FF\",\"text\":\"" +
         std::string(text_bytes, 'w') + "\",\"expire_at_ms\":1773489600000}";
  }
  return s + "]}";
}

// The keys are all different, {"k0":0,"k1":1} for two, unlike the size-limit case in RegisterAll,
// which repeats one key.
std::string Options(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

using Push = void (*)(OverlayHandle, const char*);

// Gives the style setter the two-argument shape of Push. The other arguments are constant, so only
// the options text differs between cases.
void SetStyle(OverlayHandle h, const char* text) {
  qv_overlays_set_style(h, 0, 1, 1, 3, 0, 0, 0, 1, 1.0f, 0, text);
}

// `make` is a std::function because some of the builders capture a head or a limit, which a plain
// function pointer could not hold.
struct Doc {
  const char* name;
  Push push;
  std::function<std::string()> make;
};

// The benchmarks run after this function has returned, so the builders capture its strings and
// limits by copy; references would dangle.
void RegisterAll() {
  const std::string track_head = "{\"track_id\":1,\"length_m\":5000,\"points\":[";
  const std::string long_pair = std::string("[") + kLongNumber + "," + kLongNumber + "]";
  const std::size_t track_limit = qv::trackmap_geo::kMaxDocumentBytes;
  const std::size_t ideal_limit = qv::idealinputs::kMaxDocumentBytes;
  // Tiny units give the most elements per byte, long numbers the most digits per element: "[0,0]"
  // with its comma takes 6 bytes and the long pair 42, so the same limit holds about seven times
  // as many tiny points.
  const Doc docs[] = {
      {"track/real_5000_points", qv_overlays_set_track_map_geometry, [] { return Outline(5000); }},
      {"track/100000_points", qv_overlays_set_track_map_geometry, [] { return Outline(100000); }},
      {"track/tiny_points_to_the_limit", qv_overlays_set_track_map_geometry,
       [=] { return Filled(track_head, "[0,0]", "]}", track_limit); }},
      {"track/long_numbers_to_the_limit", qv_overlays_set_track_map_geometry,
       [=] { return Filled(track_head, long_pair, "]}", track_limit); }},
      {"track/37MB", qv_overlays_set_track_map_geometry, [=] { return Filled(track_head, "[0,0]", "]}", kHuge); }},
      {"ideal/real_grid_2000", qv_overlays_set_ideal_inputs, [] { return Trace(2000); }},
      {"ideal/grid_100000", qv_overlays_set_ideal_inputs, [] { return Trace(100000); }},
      {"ideal/tiny_numbers_to_the_limit", qv_overlays_set_ideal_inputs,
       [=] { return Filled("{\"grid\":16,\"throttle\":[", "0", "]}", ideal_limit); }},
      {"ideal/long_numbers_to_the_limit", qv_overlays_set_ideal_inputs,
       [=] { return Filled("{\"grid\":16,\"throttle\":[", kLongNumber, "]}", ideal_limit); }},
      {"ideal/37MB", qv_overlays_set_ideal_inputs, [] { return Filled("{\"grid\":16,\"throttle\":[", "0", "]}", kHuge); }},
      {"chat/real_50_messages", qv_overlays_set_twitch_chat_state, [] { return Chat(50, 80); }},
      {"chat/short_messages_to_the_limit", qv_overlays_set_twitch_chat_state,
       [] {
         return Filled("{\"channel\":\"c\",\"messages\":[", "{\"user\":\"u\",\"text\":\"\"}", "]}",
                       qv::kMaxChatDocumentBytes);
       }},
      {"chat/37MB", qv_overlays_set_twitch_chat_state,
       [] { return Filled("{\"channel\":\"c\",\"messages\":[", "{\"user\":\"u\",\"text\":\"\"}", "]}", kHuge); }},
      {"heart/real", qv_overlays_set_heart_rate_state,
       [] { return std::string("{\"bpm\":142,\"updated_at_ms\":1773489600000,\"connected\":true}"); }},
      {"heart/zeros_to_the_limit", qv_overlays_set_heart_rate_state,
       [] { return Filled("[", "0", "]", qv::kMaxHeartRateDocumentBytes); }},
      {"heart/37MB", qv_overlays_set_heart_rate_state, [] { return Filled("[", "0", "]", kHuge); }},
      {"options/real", SetStyle, [] { return Options(20); }},
      {"options/tiny_keys_to_the_limit", SetStyle, [] { return Filled("{", "\"k\":0", "}", qv::kMaxOptionsBytes); }},
      {"options/tiny_array_to_the_limit", SetStyle, [] { return Filled("{\"a\":[", "0", "]}", qv::kMaxOptionsBytes); }},
      {"options/37MB", SetStyle, [] { return Filled("{", "\"k\":0", "}", kHuge); }},
  };
  // Static, so the benchmark lambdas can use it without capturing it and it outlives this call.
  // All cases push into this one host.
  static OverlayHandle host = qv_overlays_create();
  for (const Doc& d : docs) {
    // push and make are copied out of `d`, since the docs array is gone by the time the lambda
    // runs.
    benchmark::RegisterBenchmark(d.name, [push = d.push, make = d.make](benchmark::State& state) {
      // Built before the timed loop, so generating the text is not measured, and a case that is
      // filtered out never builds its text.
      const std::string text = make();
      for (auto _ : state) push(host, text.c_str());
      state.counters["MB"] = static_cast<double>(text.size()) / (1 << 20);
    })->Unit(benchmark::kMillisecond)->MinTime(0.2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
