// The flat C functions over omb::CaptureEngine. Each checks its pointers, copies data in or
// out, or posts a request into the engine's mailbox; no exception leaves them.

#include "capture/engine/qv_capture.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "capture/common/crash_log.h"
#include "capture/engine/engine.h"

namespace {

// The handle is the engine's own address under an opaque type: QvCaptureEngine is declared in the
// interface but has no definition there. This cast and the one in Handle below must stay exact
// inverses.
omb::CaptureEngine* Engine(QvCaptureHandle handle) {
  return reinterpret_cast<omb::CaptureEngine*>(handle);
}

QvCaptureHandle Handle(omb::CaptureEngine* engine) {
  return reinterpret_cast<QvCaptureHandle>(engine);
}

// Building a std::string from a null pointer is undefined behaviour, so null becomes the empty
// string here.
std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

QvCaptureHandle qv_capture_create(const char* data_folder) {
  try {
    omb::InstallCrashHandlerOnce();
    std::filesystem::path base;
    if (data_folder == nullptr || data_folder[0] == '\0') {
      base = std::filesystem::current_path();
    } else {
      base = std::filesystem::path(data_folder);
    }
    auto engine = std::make_unique<omb::CaptureEngine>(std::move(base));
    if (!engine->Start()) return nullptr;  // the unique_ptr stops and frees it
    // Ownership passes to the caller here; the matching delete is in qv_capture_destroy.
    return Handle(engine.release());
  } catch (...) {
    return nullptr;
  }
}

void qv_capture_destroy(QvCaptureHandle handle) {
  try {
    // Deleting a null pointer is a no-op, so this function needs no null check of its own.
    delete Engine(handle);
  } catch (...) {
  }
}

void qv_capture_get_auth_status(QvCaptureHandle handle, QvAuthStatus* out) {
  if (out == nullptr) return;
  // Clearing before the handle check is what gives a null handle its all-zero record.
  std::memset(out, 0, sizeof *out);
  if (handle == nullptr) return;
  try {
    omb::CopyToC(Engine(handle)->GetAuthStatus(), *out);
  } catch (...) {
    // A throw may come when the copy is half done, so the record is cleared again and the caller
    // gets either a full status or zeros.
    std::memset(out, 0, sizeof *out);
  }
}

void qv_capture_get_diagnostics(QvCaptureHandle handle, QvCaptureDiagnostics* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  if (handle == nullptr) return;
  try {
    omb::CopyToC(Engine(handle)->GetDiagnostics(), *out);
  } catch (...) {
    std::memset(out, 0, sizeof *out);
  }
}

void qv_capture_login(QvCaptureHandle handle, const char* email, const char* password) {
  if (handle == nullptr) return;
  try {
    // TextOrEmpty allocates and may throw, so it is called inside the try block.
    Engine(handle)->RequestPasswordLogin(TextOrEmpty(email), TextOrEmpty(password));
  } catch (...) {
  }
}

void qv_capture_login_google(QvCaptureHandle handle) {
  if (handle == nullptr) return;
  try {
    Engine(handle)->RequestGoogleLogin();
  } catch (...) {
  }
}

void qv_capture_logout(QvCaptureHandle handle) {
  if (handle == nullptr) return;
  try {
    Engine(handle)->RequestLogout();
  } catch (...) {
  }
}

void qv_capture_configure_upload(QvCaptureHandle handle, const char* base_url) {
  if (handle == nullptr || base_url == nullptr) return;
  try {
    Engine(handle)->RequestBaseUrl(base_url);
  } catch (...) {
  }
}

void qv_capture_set_fuel_config(QvCaptureHandle handle, const QvFuelConfig* config) {
  if (handle == nullptr || config == nullptr) return;
  omb::FuelConfig c;
  // The C record holds floats and FuelConfig doubles, so the fields are copied one by one; a
  // reserve of 0.3f arrives as about 0.30000001.
  c.average_laps = config->average_laps;
  c.extra_laps = config->extra_laps;
  c.warning_laps = config->warning_laps;
  c.critical_laps = config->critical_laps;
  c.tank_capacity = config->tank_capacity;
  c.fuel_reserve = config->fuel_reserve;
  Engine(handle)->SetFuelConfig(c);
}

bool qv_capture_sim_connected(QvCaptureHandle handle) {
  return handle != nullptr && Engine(handle)->sim_connected();
}

void* qv_capture_snapshot_event(QvCaptureHandle handle) {
  if (handle == nullptr) return nullptr;
  return &Engine(handle)->snapshot_event();
}

void* qv_capture_read_snapshot(void* destination, QvCaptureHandle handle) {
  if (destination == nullptr) return nullptr;
  if (handle == nullptr) {
    // These zeros differ from MakeEmptyRuntimeSnapshot: player_lap reads 0 instead of 1, and
    // track_id 0 instead of -1. The destination must have room for kRuntimeSnapshotSize bytes on
    // either path.
    std::memset(destination, 0, omb::kRuntimeSnapshotSize);
  } else {
    Engine(handle)->snapshot_slot().Read(destination);
  }
  return destination;
}

}  // extern "C"
