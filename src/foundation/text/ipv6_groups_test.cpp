#include "foundation/text/ipv6_groups.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace host {
namespace {

TEST(ParseIpv6Groups, Forms) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> groups;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", {}, true},
      {"0", {0}, true},
      {"1:ab:ABCD:fFfF", {1, 0xab, 0xabcd, 0xffff}, true},
      {"0000:000f", {0, 0xf}, true},
      {"1.2.3.4", {0x0102, 0x0304}, true},
      {"ffff:192.168.0.255", {0xffff, 0xc0a8, 0x00ff}, true},
      {"0.0.0.0", {0, 0}, true},
      {"255.255.255.255", {0xffff, 0xffff}, true},
      {"12345", {}, false},
      {"1::2", {}, false},
      {":1", {}, false},
      {"1:", {}, false},
      {"g", {}, false},
      {"-1", {}, false},
      {" 1", {}, false},
      {"1.2.3.4:5", {}, false},
      {"1.2.3", {}, false},
      {"1.2.3.4.5", {}, false},
      {"256.1.1.1", {}, false},
      {"01.1.1.1", {}, false},
      {"1.1.1.00", {}, false},
      {"1234.1.1.1", {}, false},
      {"1..1.1", {}, false},
      {"1.1.1.", {}, false},
      {"1.1.1.a", {}, false},
      {"+1.1.1.1", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_EQ(parseIpv6Groups(c.text), c.groups);
    } else {
      try {
        parseIpv6Groups(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid_broker_origin");
      }
    }
  }
}

}  // namespace
}  // namespace host
