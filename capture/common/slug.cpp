#include "capture/common/slug.h"

#include "platform/text.h"

namespace omb {

std::string Slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (platform::IsAsciiAlnum(c)) {
      out.push_back(platform::AsciiToLower(c));
    } else if (!out.empty() && out.back() != '-') {
      // Runs collapse to one hyphen and leading hyphens never start.
      out.push_back('-');
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "unknown";
  return out;
}

}  // namespace omb
