#pragma once
// Sample values and byte helpers shared by the codec tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/channels/encodable_value.h"
#include "shell/channels/messages.h"

namespace qvtest {

std::string Hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Unhex(std::string_view hex);  // blanks are skipped

qv_overlays_pigeon::OverlayBoundsMessage SampleBounds(int kind);
qv_overlays_pigeon::OverlayStyleMessage SampleStyle(int kind);
qv_overlays_pigeon::OverlayConfigMessage SampleConfig(int kind);
// A snapshot of all 28 overlays, as the host builds it.
qv_overlays_pigeon::OverlaysSnapshotMessage SampleSnapshot();

using NamedValue = std::pair<std::string, qv_overlays_pigeon::EncodableValue>;
// Every standard type, with sizes and alignments that matter.
std::vector<NamedValue> StandardSamples();
// Every kind and message, each as a custom value, and a list mixing them.
std::vector<NamedValue> MessageSamples();

}  // namespace qvtest
