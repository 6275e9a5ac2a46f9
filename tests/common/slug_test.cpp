#include <gtest/gtest.h>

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
  for (const auto& c : cases) EXPECT_EQ(omb::Slugify(c.in), c.out) << c.in;
}

}  // namespace
