// The host object on the real engines: a capture engine on a temporary data folder and an
// overlay host without a display.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "capture/engine/runtime_snapshot.h"
#include "platform/event.h"
#include "qv_overlays/src/host.h"
#include "shell/host.h"
#include "shell/host_engines.h"
#include "tests/support/patience.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
namespace pigeon = qv_overlays_pigeon;

// Removes a variable for the object's lifetime and puts a former value back. The value is copied
// before unsetenv, because the pointer from getenv need not survive a change to the environment.
// `name` is kept as a pointer, so it must outlive the object, as a string literal does.
class ScopedUnset {
 public:
  explicit ScopedUnset(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~ScopedUnset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostOnRealEngines : public qvtest::TempEnvTest {
 protected:
  void SetUp() override {
    // No cloud address: nothing leaves the machine.
    qvtest::WriteText(env_.root() / "Ombrelio" / "config" / "config.json", R"({"server_url": ""})");
  }
  // Built before SetUp and the test body run, so the host finds all three variables unset.
  ScopedUnset display_{"DISPLAY"};
  ScopedUnset no_overlays_{"QV_DISABLE_OVERLAYS"};
  ScopedUnset no_capture_{"QV_DISABLE_CAPTURE"};
};

// Follows data both ways: from the capture engine's record into the overlay host, and from the
// host's setters into the overlay slots.
TEST_F(HostOnRealEngines, WiresTheSnapshotAndPushesTheLayout) {
  omb::OverlaysHostImpl host(omb::RealHostEngines());
  ASSERT_TRUE(host.HasOverlayHost());
  ASSERT_TRUE(host.HasCaptureEngine());
  auto shared = qv::host::shared_state(host.overlay_host());
  ASSERT_NE(shared, nullptr);

  DataSourceFn fn = nullptr;
  void* context = nullptr;
  void* event = nullptr;
  {
    // The fields are copied under the lock, which is released before the wait below.
    std::lock_guard lock(shared->lock);
    fn = shared->data_source_fn;
    context = shared->data_source_context;
    event = shared->new_data_event;
    EXPECT_TRUE(shared->layout_locked);
    EXPECT_EQ(shared->slots[0].x, 60.0f);
    EXPECT_EQ(shared->slots[0].show_lap_panel, 1);
    EXPECT_EQ(shared->slots[27].height, 180.0f);
  }
  EXPECT_EQ(context, static_cast<void*>(host.capture_engine()));
  EXPECT_EQ(event, qv_capture_snapshot_event(host.capture_engine()));
  ASSERT_NE(fn, nullptr);

  // The overlay host's data source copies the engine's published record.
  ASSERT_TRUE(static_cast<platform::AutoResetEvent*>(event)->Wait(qvtest::kPatience)) << "no snapshot was published";
  omb::RuntimeSnapshot snapshot;
  // The filler makes the checks meaningful: `connected` reads 0 only if fn has written it, since
  // an untouched byte would be 0xAB.
  std::memset(&snapshot, 0xAB, sizeof snapshot);
  fn(&snapshot, context);
  EXPECT_EQ(snapshot.connected, 0);
  EXPECT_EQ(snapshot.session_laps_remain, -1);
  EXPECT_FALSE(host.ReadDriving());

  // Setters reach the overlay host's slots, narrowed and mended.
  ASSERT_FALSE(host.setStyle(pigeon::OverlayKind::kWeather,
                             pigeon::OverlayStyleMessage(true, false, (std::int64_t{1} << 32) + 5, false, false, false,
                                                         true, std::numeric_limits<double>::quiet_NaN(), false,
                                                         "{\"units\":\"metric\"}")));
  ASSERT_FALSE(host.setBounds(pigeon::OverlayBoundsMessage(pigeon::OverlayKind::kWeather, 100.7, 5, 250, 400)));
  ASSERT_FALSE(host.setEnabled(pigeon::OverlayKind::kWeather, true));
  ASSERT_FALSE(host.setLayoutLocked(false));
  {
    std::lock_guard lock(shared->lock);
    const qv::host::OverlaySlot& slot = shared->slots[7];
    // (1 << 32) + 5 does not fit 32 bits; cutting off the high half would give 5, while the slot
    // holds the largest 32-bit value instead.
    EXPECT_EQ(slot.lap_rows, std::numeric_limits<std::int32_t>::max());
    // The NaN font scale is replaced by 1 on its way to the slot.
    EXPECT_EQ(slot.font_scale, 1.0f);
    // The double 100.7 is narrowed, so it is compared with the nearest float.
    EXPECT_EQ(slot.x, 100.7f);
    EXPECT_EQ(slot.enabled, 1);
    EXPECT_EQ(slot.movable, 1);
    EXPECT_FALSE(shared->layout_locked);
    ASSERT_NE(shared->options[7], nullptr);
    // One entry for the single key in the options text.
    EXPECT_EQ(shared->options[7]->size(), 1u);
  }

  // The capture engine answers through the host.
  EXPECT_TRUE(host.diagnostics().value().engine_present());
  EXPECT_FALSE(host.nativeAuthStatus().value().signed_in());
  EXPECT_FALSE(host.loadConfig().value().sim_connected());
  // The destructor stops the overlay host, then the engine, without waiting on either.
}

}  // namespace
