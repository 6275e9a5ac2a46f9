/*
 * Builds slugs in one pass over the bytes; Slugify is AppendSlug on a fresh string.
 */
#include "capture/common/slug.h"

#include "platform/text.h"

namespace omb {

void AppendSlug(std::string& out, std::string_view text) {
  // Text before this point is not part of the slug: appending "A  b!" to "x-" gives "x-a-b".
  const std::size_t start = out.size();
  for (char c : text) {
    if (platform::IsAsciiAlnum(c)) {
      out.push_back(platform::AsciiToLower(c));
    } else if (out.size() > start && out.back() != '-') {
      // Runs collapse to one hyphen and leading hyphens never start.
      out.push_back('-');
    }
  }
  if (out.size() > start && out.back() == '-') out.pop_back();
  if (out.size() == start) out.append("unknown");
}

std::string Slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendSlug(out, text);
  return out;
}

}  // namespace omb
