/*
 * Turns engine state into what the outside sees: status records for polling and Spanish lines in
 * the crash log. Housekeeping fills a CaptureDiagnostics from the current frame, and CopyToC later
 * flattens such a record, or an AuthStatus, into fixed-width C structs. The roster monitor runs on
 * every tick that reaches it but writes only when its state changes. For exceptions,
 * DescribeCurrentException supplies the text, the caller adds the stage, and
 * WriteTickExceptionLines logs it up to a limit and returns the last-error text.
 */
#include "capture/engine/diagnostics.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "capture/cloud/auth_session.h"
#include "capture/common/crash_log.h"
#include "capture/common/slug.h"
#include "capture/engine/qv_capture.h"
#include "capture/engine/runtime_snapshot.h"

namespace omb {
namespace {

constexpr std::int32_t kReportedExceptionLimit = 10;

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it has to be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // A name that cannot be demangled is returned in its raw form, so the report still names a type.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// At most N - 1 bytes (up to the first NUL), then zeros to the end of the field.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  SetSnapshotText(field, text);
}

}  // namespace

// The engine swaps this record with the published one, so it arrives holding an older round's
// texts. Each key is therefore cleared or assigned even when the context has no value for it.
void BuildContextKeys(CaptureDiagnostics& d, const SessionContext& c) {
  // Written into the record's texts, which keep their storage from one housekeeping round to
  // the next.
  d.track_key.clear();
  if (!c.track_id.empty()) {
    d.track_key.append("iracing:track:");
    AppendSlug(d.track_key, c.track_id);
  }
  const std::string& config = c.track_config_name.empty() ? c.track_short_name : c.track_config_name;
  d.config_key.assign("config:");
  if (config.empty()) {
    d.config_key.append("default");
  } else {
    AppendSlug(d.config_key, config);
  }
  d.car_key.clear();
  // Zero counts as a valid id; a negative one leaves the key empty. Id 67 gives "iracing:car:67".
  if (c.car_id >= 0) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, c.car_id).ptr;
    // to_chars writes no terminating NUL, so the digits are appended as a range ending at its
    // returned pointer.
    d.car_key.append("iracing:car:").append(digits, end);
  }
  if (c.iracing_road_category.empty()) {
    d.category.assign("unknown");
  } else {
    d.category.assign(c.iracing_road_category);
  }
}

void FillFrameDiagnostics(CaptureDiagnostics& d, const SimFrame& f) {
  d.process_running = f.process_running;
  d.connected = f.connected;
  d.on_track = f.on_track;
  d.replay_active = f.replay_active;
  d.track_id = f.context.track_id_number;
  BuildContextKeys(d, f.context);
}

std::string CaptureDisabledText(const std::string& reason) {
  return "capture disabled (" + (reason.empty() ? std::string("unknown") : reason) +
         "); overlays running in telemetry-only mode";
}

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled so the handlers below can sort it by type; with none in
    // flight this would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return "std::exception (" + Demangle(typeid(e).name()) + "): " + e.what();
  } catch (const std::string& s) {
    return "std::string lanzado: " + s;
  } catch (const char* s) {
    return std::string("const char* lanzado: ") + (s ? s : "(null)");
  } catch (long v) {
    // The cast keeps the low 32 bits, so a negative code prints as eight hex digits: -2147467259
    // becomes 0x80004005.
    return fmt::format("long lanzado (HRESULT?): 0x{:x}", static_cast<std::uint32_t>(v));
  } catch (int v) {
    return "int lanzado: " + std::to_string(v);
  } catch (...) {
    return "excepcion de tipo desconocido";
  }
}

void RosterMonitor::Check(const SimFrame& f, const std::string& raw) {
  if (!(f.process_running && f.connected)) {
    // Forgetting the state on disconnect makes the first connected check report again, since -1
    // equals neither 0 nor 1.
    state_ = -1;
    return;
  }
  const SessionContext& c = f.context;
  const bool empty = c.drivers.empty();
  const std::int32_t state = empty ? 1 : 0;
  if (state == state_) return;
  state_ = state;
  if (empty) {
    std::string missing;
    for (std::size_t i = 0; i < c.missing_fields.size(); ++i) {
      if (i > 0) missing += ',';
      missing += c.missing_fields[i];
    }
    AppendCrashLog("roster VACIO con el sim conectado: quality=" + c.context_quality +
                   " source=" + f.session_context_source + " coches=" +
                   std::to_string(f.cars.size()) + " yaml_bytes=" + std::to_string(raw.size()) +
                   " faltan=[" + missing + "]");
    if (!raw.empty()) (void)DumpDiagnosticFile("session_info_sin_roster.yaml", raw);
    return;
  }
  std::size_t with_country = 0;
  std::size_t with_irating = 0;
  for (const DriverEntry& d : c.drivers) {
    if (!d.country_code.empty()) ++with_country;
    if (d.irating) ++with_irating;
  }
  AppendCrashLog("roster ok: " + std::to_string(c.drivers.size()) + " pilotos, " +
                 std::to_string(with_country) + " con pais, " + std::to_string(with_irating) +
                 " con iRating");
  // A roster in which no driver has a country is dumped too, under another file name. This happens
  // only on the change to "present"; countries arriving later cause no new line.
  if (with_country == 0 && !raw.empty()) (void)DumpDiagnosticFile("session_info.yaml", raw);
}

// The caller owns the counter: the engine loop and the close thread each pass their own. It stops
// at the limit, so the tenth call writes both its report and the silencing line, and later calls
// only return the text.
std::string WriteTickExceptionLines(const std::string& text, std::int32_t& counter) {
  if (counter < kReportedExceptionLimit) {
    ++counter;
    AppendCrashLog("tick de captura abortado por una " + text);
    if (counter == kReportedExceptionLimit) {
      AppendCrashLog("tick de captura: se silencian los avisos siguientes");
    }
  }
  return "excepcion en el tick de captura: " + text;
}

void CopyToC(const CaptureDiagnostics& d, QvCaptureDiagnostics& out) {
  // Zeroing the whole struct first also clears its padding, so no old bytes remain in the caller's
  // record.
  std::memset(&out, 0, sizeof out);
  out.uploaded_batches = d.uploaded_batches;
  out.failed_requests = d.failed_requests;
  out.pending_rows = d.pending_rows;
  out.sample_count = d.sample_count;
  out.capture_open = d.capture_open ? 1 : 0;
  out.process_running = d.process_running ? 1 : 0;
  out.connected = d.connected ? 1 : 0;
  out.on_track = d.on_track ? 1 : 0;
  out.replay_active = d.replay_active ? 1 : 0;
  out.track_id = d.track_id;
  CopyText(out.track_key, d.track_key);
  CopyText(out.config_key, d.config_key);
  CopyText(out.car_key, d.car_key);
  CopyText(out.category, d.category);
  out.pending_limit_reached = d.pending_limit_reached ? 1 : 0;
  CopyText(out.last_sync, d.last_sync);
  CopyText(out.last_error, d.last_error);
}

void CopyToC(const AuthStatus& a, QvAuthStatus& out) {
  std::memset(&out, 0, sizeof out);
  out.signed_in = a.signed_in ? 1 : 0;
  CopyText(out.email, a.email);
  CopyText(out.expiry_text, a.access_expires_text);
  CopyText(out.error, a.error_message);
  CopyText(out.access_token, a.access_token);
}

}  // namespace omb
