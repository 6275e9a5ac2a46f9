#pragma once
#include <string>
#include <string_view>

namespace omb {

// Lower-case ASCII identifier made of letters, digits and single hyphens; "unknown" when
// nothing is left. Every byte that is not an ASCII letter or digit becomes a hyphen.
std::string Slugify(std::string_view text);
// The same appended to `out` (no allocation when `out` has room).
void AppendSlug(std::string& out, std::string_view text);

}  // namespace omb
