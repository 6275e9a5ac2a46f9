#pragma once
// Reads the simulator's session-info text into a SessionContext.
//
// The text is YAML-shaped, but this is not a YAML reader: it is one forward pass over the
// lines that knows six top-level sections (WeekendInfo, SessionInfo, DriverInfo, CarSetup,
// SplitTimeInfo, QualifyResultsInfo) and a few lists inside them, keyed by indentation.
// Every value is read as text and converted by the value parsers. Afterwards still-empty
// identity fields are searched for in the raw text and the result is graded.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/sim/session_context.h"
#include "capture/sim/value_parsers.h"

namespace omb {

// A fresh context from `text` (UTF-8 expected; other bytes never make it fail). Its
// `session_num` starts as `requested_session_num`; only the Sessions entry with that number
// sets session fields, or every entry in turn when the number is negative. Keeps nothing.
SessionContext ParseSessionInfoYaml(std::string_view text, std::int32_t requested_session_num);

// The entry the frame reader calls.
SessionContext ParseSessionInfo(std::string_view text, std::int32_t requested_session_num);

// One line of the CarSetup section: its indentation and trimmed text.
struct SetupLine {
  int indent = 0;
  std::string_view text;
};

// Nests the setup lines by indentation: "Name:" opens an object, "Key: value" is a string.
nlohmann::json CarSetupLinesToJson(const std::vector<SetupLine>& lines);

// A byte range [begin, end) of a text.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The value of the first line anywhere in `text` whose trimmed form begins with `key`
// directly followed by ':'; absent when there is none. Keys inside `skipped` do not count.
std::optional<std::string> FindKeyValueInText(std::string_view text, std::string_view key,
                                              std::span<const TextRange> skipped = {});

// What the raw-text search may use: the pace car's roster rows are skipped, and a
// spectator's driver and car fields are not searched at all.
struct RawTextScope {
  std::vector<TextRange> skipped;
  bool spectator = false;
};

// Fills still-empty track, player, session and series fields from the raw text.
void FillMissingFromRawText(std::string_view text, SessionContext& context,
                            const RawTextScope& scope = {});

}  // namespace omb
