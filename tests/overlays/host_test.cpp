/*
 * Drives the overlay host through its C functions and checks what they leave in the state behind
 * the handle. The fixture creates a handle for each test and holds a shared pointer to its
 * HostShared, where the setters store slots, options and documents and from which the poll call
 * takes bounds events. Bad handles, kinds and texts are pushed as well as good ones, to pin down
 * what is ignored and what clears an earlier value. The language and the start line belong to the
 * process rather than to a handle, so their tests destroy and create handles themselves.
 */
#include "qv_overlays/src/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "qv_overlays/src/qv_overlays.h"
#include "tests/support/temp_env.h"

namespace qv::host {
namespace {

constexpr std::uint32_t kKinds = kOverlayKindCount;

class OverlayHost : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    handle_ = qv_overlays_create();
    ASSERT_NE(handle_, nullptr);
    shared_ = shared_state(handle_);
  }
  // Lets go of the fixture's own reference first, so that it does not keep the shared state alive
  // beyond the handle.
  void TearDown() override {
    shared_.reset();
    qv_overlays_destroy(handle_);
  }
  // Returns a copy made under the lock, so a test can read the fields after the lock is released.
  // The index is not checked here: pass only kinds below kKinds.
  OverlaySlot Slot(std::uint32_t kind) {
    std::lock_guard lock(shared_->lock);
    return shared_->slots[kind];
  }
  // Appends straight to the list that qv_overlays_poll_bounds_event reads, so a test needs no
  // window to produce events.
  void Queue(BoundsEvent e) {
    std::lock_guard lock(shared_->lock);
    shared_->bounds_events.push_back(e);
  }
  // Turns all seven flags on, with 9 lap rows and a font scale of 1.5, values that differ from the
  // fresh defaults of 4 and 1.0.
  void Style(std::uint32_t kind, const char* options) {
    qv_overlays_set_style(handle_, kind, 1, 1, 9, 1, 1, 1, 1, 1.5f, 1, options);
  }

  OverlayHandle handle_ = nullptr;
  std::shared_ptr<HostShared> shared_;
};

TEST_F(OverlayHost, FreshDefaults) {
  for (std::uint32_t k = 0; k < kKinds; ++k) {
    const OverlaySlot s = Slot(k);
    EXPECT_EQ(s.enabled, 0) << k;
    EXPECT_EQ(s.lap_rows, 4);
    EXPECT_EQ(s.font_scale, 1.0f);
    EXPECT_EQ(s.show_lap_panel, k == 0 ? 1 : 0) << k;
    // Flags of 0 or 1 add up to 0 only when each is 0. The lap panel is left out because kind 0
    // starts with it on.
    EXPECT_EQ(s.show_header + s.hide_when_not_in_session + s.hide_in_replay + s.hide_in_garage + s.movable + s.font_auto, 0);
    EXPECT_EQ(s.x, kDefaultBounds[k].x);
    EXPECT_EQ(s.height, kDefaultBounds[k].height);
    // Options start as an empty map, not a null pointer, so they can be dereferenced before any
    // style is set; the documents checked below do start null.
    EXPECT_TRUE(shared_->options[k] && shared_->options[k]->empty());
  }
  const OverlaySlot chat = Slot(static_cast<std::uint32_t>(OverlayKind::TwitchChat));
  EXPECT_EQ(chat.x, 2090);
  EXPECT_EQ(chat.width, 400);
  EXPECT_TRUE(shared_->layout_locked);
  EXPECT_EQ(shared_->data_source_fn, nullptr);
  EXPECT_FALSE(shared_->track_geometry || shared_->twitch_chat || shared_->heart_rate || shared_->ideal_inputs);
  // Pins the snapshot's size in bytes: a change to its layout that alters the size fails here
  // until this number is changed too.
  EXPECT_EQ(qv_overlays_snapshot_size(), 15632u);
}

TEST_F(OverlayHost, NullHandleDoesNothing) {
  // A real event and, on the next call, a real handle, so each refusal comes from the one null
  // argument.
  BoundsEvent e{};
  EXPECT_FALSE(qv_overlays_poll_bounds_event(nullptr, &e));
  EXPECT_FALSE(qv_overlays_poll_bounds_event(handle_, nullptr));
  qv_overlays_destroy(nullptr);
  qv_overlays_set_bounds(nullptr, 0, 1, 2, 3, 4);
  qv_overlays_set_data_source(nullptr, nullptr, nullptr, nullptr);
  qv_overlays_set_enabled(nullptr, 0, 1);
  qv_overlays_set_heart_rate_state(nullptr, "{}");
  qv_overlays_set_ideal_inputs(nullptr, "{}");
  qv_overlays_set_layout_locked(nullptr, 0);
  qv_overlays_set_style(nullptr, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, "{}");
  qv_overlays_set_track_map_geometry(nullptr, "{}");
  qv_overlays_set_twitch_chat_state(nullptr, "{\"channel\":\"c\",\"messages\":[]}");
}

TEST_F(OverlayHost, KindsOutsideTheTableChangeNothing) {
  // Kinds run from 0 to 27, so 28 is the first one outside; -1 becomes 4294967295, the largest
  // value the type holds.
  for (std::uint32_t kind : {28u, 1000u, static_cast<std::uint32_t>(-1)}) {
    qv_overlays_set_bounds(handle_, kind, 1, 2, 3, 4);
    qv_overlays_set_enabled(handle_, kind, 1);
    Style(kind, "{\"a\":1}");
  }
  // Looks at the whole table, since a stray index could have changed a slot other than the one
  // asked for.
  for (std::uint32_t k = 0; k < kKinds; ++k) {
    const OverlaySlot s = Slot(k);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.lap_rows, 4);
    EXPECT_EQ(s.x, kDefaultBounds[k].x);
    EXPECT_TRUE(shared_->options[k]->empty());
  }
}

TEST_F(OverlayHost, SettersStoreUnchanged) {
  // The setter neither clamps nor rejects: a NaN width and a negative height come back as given,
  // so code that reads a slot cannot assume a usable size.
  qv_overlays_set_bounds(handle_, 3, -5, 7.25f, NAN, -1);
  qv_overlays_set_enabled(handle_, 3, 1);
  qv_overlays_set_layout_locked(handle_, 0);
  int context = 0;
  // The plus sign turns the lambda into a plain function pointer, which can be compared with the
  // stored one below.
  auto fn = +[](void*, void*) {};
  qv_overlays_set_data_source(handle_, fn, &context, &context);
  const OverlaySlot s = Slot(3);
  EXPECT_EQ(s.x, -5);
  EXPECT_EQ(s.y, 7.25f);
  EXPECT_TRUE(std::isnan(s.width));
  EXPECT_EQ(s.height, -1);
  EXPECT_EQ(s.enabled, 1);
  // Taken only after Slot has returned, because Slot takes the same lock itself.
  std::lock_guard lock(shared_->lock);
  EXPECT_FALSE(shared_->layout_locked);
  EXPECT_EQ(shared_->data_source_fn, fn);
  EXPECT_EQ(shared_->data_source_context, &context);
  EXPECT_EQ(shared_->new_data_event, &context);
}

TEST_F(OverlayHost, BoundsEventsComeOutOldestFirst) {
  BoundsEvent out;
  // A known byte pattern shows whether a poll of the empty queue writes anything to the caller's
  // event.
  std::memset(&out, 0xAB, sizeof out);
  EXPECT_FALSE(qv_overlays_poll_bounds_event(handle_, &out));
  unsigned char untouched[sizeof out];
  std::memset(untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(std::memcmp(&out, untouched, sizeof out), 0);

  // Kinds repeat every 28 events, so x carries the sequence number: event 29 has kind 1 again, but
  // x is 29. All 300 must be kept, none dropped or merged.
  for (int i = 0; i < 300; ++i) Queue({i % 28, static_cast<float>(i), 2, 3, 4});
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(qv_overlays_poll_bounds_event(handle_, &out));
    EXPECT_EQ(out.kind, i % 28);
    EXPECT_EQ(out.x, static_cast<float>(i));
  }
  EXPECT_FALSE(qv_overlays_poll_bounds_event(handle_, &out));
  EXPECT_EQ(out.x, 299.0f);
}

TEST_F(OverlayHost, StyleStoresTheSlotAndReplacesTheOptions) {
  qv_overlays_set_bounds(handle_, 2, 11, 12, 13, 14);
  qv_overlays_set_enabled(handle_, 2, 1);
  Style(2, "{\"showClass\":true}");
  auto first = shared_->options[2];
  EXPECT_TRUE(overlay_option_bool(*first, "showClass", false));
  // In turn: an array, a number, an empty text, a null pointer, an object cut short and a string
  // with an incomplete UTF-8 sequence.
  for (const char* bad : {"[1]", "5", "", static_cast<const char*>(nullptr), "{\"a\":1", "{\"a\":\"\xc3\"}"}) {
    // Stores a good map first, so that an empty one afterwards proves the bad text cleared it. The
    // numbers passed along with the bad text are still stored.
    Style(2, "{\"a\":1}");
    qv_overlays_set_style(handle_, 2, 0, 0, 7, 0, 0, 0, 0, 0.75f, 0, bad);
    const OverlaySlot s = Slot(2);
    EXPECT_EQ(s.lap_rows, 7);
    EXPECT_EQ(s.font_scale, 0.75f);
    EXPECT_EQ(s.show_lap_panel, 0);
    EXPECT_EQ(s.enabled, 1);  // neither the enabled flag nor the bounds are touched
    EXPECT_EQ(s.x, 11);
    EXPECT_TRUE(shared_->options[2]->empty()) << (bad ? bad : "null");
  }
  // A frame that still holds the earlier map keeps reading it.
  EXPECT_TRUE(overlay_option_bool(*first, "showClass", false));
  Style(2, "{\"x\":1}");
  const OverlaySlot s = Slot(2);
  EXPECT_EQ(s.show_header + s.show_lap_panel + s.hide_when_not_in_session + s.hide_in_replay + s.hide_in_garage + s.movable + s.font_auto, 7);
  EXPECT_EQ(s.lap_rows, 9);
}

TEST_F(OverlayHost, DocumentsAreReplacedWholeAndClearedByBadPushes) {
  // A square of side 20 with a point every 10 units: eight steps of 10 make the stated length of
  // 80.
  std::string geometry = "{\"track_id\":5,\"length_m\":80,\"points\":[[0,0],[10,0],[20,0],[20,10],[20,20],[10,20],[0,20],[0,10]]}";
  const char* chat = "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\"}]}";
  // Each of the three arrays has as many entries as grid says, 16.
  std::string ideal = "{\"grid\":16,\"throttle\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"
                      "\"brake\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"steer\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}";
  qv_overlays_set_track_map_geometry(handle_, geometry.c_str());
  qv_overlays_set_twitch_chat_state(handle_, chat);
  qv_overlays_set_heart_rate_state(handle_, "{\"bpm\":72}");
  qv_overlays_set_ideal_inputs(handle_, ideal.c_str());
  std::shared_ptr<const ChatState> held;
  {
    std::lock_guard lock(shared_->lock);
    ASSERT_TRUE(shared_->track_geometry && shared_->twitch_chat && shared_->heart_rate && shared_->ideal_inputs);
    EXPECT_EQ(shared_->track_geometry->track_id, 5);
    EXPECT_EQ(shared_->heart_rate->bpm, 72);
    // Holding the first document also keeps its address in use, so the second cannot land there
    // and make the pointer comparison below fail by chance.
    held = shared_->twitch_chat;
  }
  // A second valid push is a new document.
  qv_overlays_set_twitch_chat_state(handle_, chat);
  EXPECT_NE(shared_->twitch_chat, held);
  EXPECT_EQ(held->messages.at(0).user, "u");

  // Four ways to be bad: text that is not JSON, a null pointer, a byte that UTF-8 never contains,
  // and an object without the fields it needs.
  qv_overlays_set_track_map_geometry(handle_, "not json");
  qv_overlays_set_twitch_chat_state(handle_, nullptr);
  qv_overlays_set_heart_rate_state(handle_, "{\"bpm\":\"\xff\"}");
  qv_overlays_set_ideal_inputs(handle_, "{}");
  std::lock_guard lock(shared_->lock);
  EXPECT_FALSE(shared_->track_geometry || shared_->twitch_chat || shared_->heart_rate || shared_->ideal_inputs);
}

// A pushed text longer than its reader takes is refused before it is read, as a bad text is
// (the document cleared, the options empty): the user interface's thread waits for the parse.
// The same document padded to exactly the limit is taken.
TEST_F(OverlayHost, PushesAboveTheirSizeLimitAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* name;
    std::string document;
    std::size_t limit;
    std::function<void(const char*)> push;
    std::function<bool()> taken;
  };
  // Makes the check for any document pointer in HostShared. The inner lambda copies the member
  // pointer, since it runs long after this call has returned.
  auto present = [this](auto HostShared::*field) {
    return [this, field] {
      std::lock_guard lock(shared_->lock);
      return (*shared_).*field != nullptr;
    };
  };
  const std::string zeros16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  const Case cases[] = {
      {"track geometry",
       "{\"track_id\":5,\"length_m\":80,\"points\":[[0,0],[10,0],[20,0],[20,10],[20,20],[10,20],[0,20],[0,10]]}",
       trackmap_geo::kMaxDocumentBytes, [this](const char* t) { qv_overlays_set_track_map_geometry(handle_, t); },
       present(&HostShared::track_geometry)},
      {"ideal inputs", "{\"grid\":16,\"throttle\":" + zeros16 + ",\"brake\":" + zeros16 + ",\"steer\":" + zeros16 + "}",
       idealinputs::kMaxDocumentBytes, [this](const char* t) { qv_overlays_set_ideal_inputs(handle_, t); },
       present(&HostShared::ideal_inputs)},
      {"chat", "{\"channel\":\"c\",\"messages\":[{\"user\":\"u\",\"text\":\"t\"}]}", kMaxChatDocumentBytes,
       [this](const char* t) { qv_overlays_set_twitch_chat_state(handle_, t); }, present(&HostShared::twitch_chat)},
      {"heart rate", "{\"bpm\":72}", kMaxHeartRateDocumentBytes,
       [this](const char* t) { qv_overlays_set_heart_rate_state(handle_, t); }, present(&HostShared::heart_rate)},
      {"options", "{\"showClass\":true}", kMaxOptionsBytes, [this](const char* t) { Style(2, t); },
       [this] {
         std::lock_guard lock(shared_->lock);
         return !shared_->options[2]->empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.document;
    text.resize(c.limit, ' ');  // JSON whitespace after the value
    c.push(text.c_str());
    EXPECT_TRUE(c.taken()) << "a document of exactly the limit";
    // The push at the limit has just been stored, so this one must both be refused and clear it.
    text.push_back(' ');
    c.push(text.c_str());
    EXPECT_FALSE(c.taken()) << "a document one byte over the limit";
  }
}

TEST_F(OverlayHost, LanguageIsProcessWide) {
  qv_overlays_set_language(2);
  EXPECT_TRUE(overlay_language_spanish());
  // Replaces the fixture's handle and state as well, so TearDown destroys the new handle and not
  // the old one a second time.
  qv_overlays_destroy(handle_);
  handle_ = qv_overlays_create();
  shared_ = shared_state(handle_);
  EXPECT_EQ(OVERLAY_LANGUAGE.load(), 2);
  // Also puts the language back for tests that run later in this process.
  qv_overlays_set_language(0);
  EXPECT_FALSE(overlay_language_spanish());
}

TEST(OverlayHostStart, StartLineWrittenOncePerProcess) {
  // A fresh process: the start line must not depend on what earlier tests created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so its result can come back only as the exit code.
  EXPECT_EXIT(
      {
        bool once = false;
        {
          // Its own scope: std::exit runs no destructors, and the folder must go.
          qvtest::TempEnv env;
          qv_overlays_destroy(qv_overlays_create());
          qv_overlays_destroy(qv_overlays_create());
          const std::string log = qvtest::ReadText(env.root() / "Quorvalen" / "logs" / "crash.log");
          std::size_t count = 0;
          for (std::size_t at = log.find("[olay] host de overlays arrancado\n"); at != std::string::npos;
               at = log.find("[olay] host de overlays arrancado\n", at + 1)) {
            // Two hosts were created above, so a line written per handle would count 2. The size
            // check that follows also rules out any other text in the log.
            ++count;
          }
          once = count == 1 &&
                 log.size() == std::string("2026-03-14 12:00:00.000 [olay] host de overlays arrancado\n").size();
        }
        std::exit(once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::host
