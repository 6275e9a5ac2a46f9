#pragma once
// What the crash log of the app-data root in use says.

#include <sstream>
#include <string>
#include <vector>

#include "capture/common/crash_log.h"
#include "tests/support/temp_env.h"

namespace qvtest {

// The crash log's lines that hold `text`.
inline std::vector<std::string> CrashLogLinesWith(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(ReadText(omb::CrashLogDirectory() / "crash.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace qvtest
