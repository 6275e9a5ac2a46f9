#include "capture/sim/sim_reader.h"

#include <chrono>
#include <limits>

namespace omb {

SimReader::SimReader() : SimReader(SimReaderConfig{}) {}

SimReader::SimReader(SimReaderConfig config)
    : config_(std::move(config)),
      observed_car_speed_kmh_(std::numeric_limits<double>::quiet_NaN()) {}

SimReader::~SimReader() { Disconnect(); }

void SimReader::Disconnect() {
  GetThreadVariableCache() = VariableLookupCache{};
  memory_.Close();
  data_valid_event_.Close();
}

bool SimReader::WaitForData(std::int32_t timeout_ms) {
  if (timeout_ms < 0) return false;
  // The event is opened only while a memory is mapped, and closed with it: a publisher that
  // stops removes its memory and its event one after the other, and an event opened between the
  // two would be the old one, which nobody posts any more, while the memory mapped next is the
  // new publisher's.
  if (!memory_.is_open()) return false;
  if (!data_valid_event_.is_open() && !data_valid_event_.Open(config_.data_event_name)) {
    return false;
  }
  switch (data_valid_event_.Wait(std::chrono::milliseconds(timeout_ms))) {
    case platform::NamedSemaphore::WaitResult::signalled: return true;
    case platform::NamedSemaphore::WaitResult::timeout: return false;
    case platform::NamedSemaphore::WaitResult::failed: break;
  }
  data_valid_event_.Close();
  return false;
}

}  // namespace omb
