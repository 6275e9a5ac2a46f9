/*
 * Runs one table through both Slugify and AppendSlug and expects the same slug from each. Letters
 * are lowered, other runs collapse to one hyphen, outer hyphens go, and an empty result becomes
 * "unknown".
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/common/slug.h"

namespace {

TEST(Slugify, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Road Atlanta Full Course", "road-atlanta-full-course"},
      {"123", "123"},
      {"MX-5", "mx-5"},
      {"Interlagos S\xC3\xA3o Paulo", "interlagos-s-o-paulo"},
      {"(N\xC3\xBCrburgring)", "n-rburgring"},
      {"--a__b--", "a-b"},
      {"", "unknown"},
      {" .,;- ", "unknown"},
      {"\xC3\xA9", "unknown"},
  };
  // The two bytes of a UTF-8 letter form one run, so "S\xC3\xA3o" gives "s-o".
  for (const auto& c : cases) {
    EXPECT_EQ(omb::Slugify(c.in), c.out) << c.in;
    // Appended after a prefix (ending in a hyphen too), the slug is the same.
    for (const char* prefix : {"config:", "a-"}) {
      std::string appended = prefix;
      omb::AppendSlug(appended, c.in);
      EXPECT_EQ(appended, std::string(prefix) + c.out) << prefix << c.in;
    }
  }
}

}  // namespace
