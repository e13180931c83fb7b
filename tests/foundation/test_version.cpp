// The version text and banner.
#include <gtest/gtest.h>

#include "version.h"
#include "text_match.h"

#include <string>

namespace {

TEST(Version, TextAndBanner)
{
  EXPECT_STREQ(version_getos(), "Linux 64-bit, x86");
  char buf[64];
  EXPECT_EQ(version_get(buf, "7.2"), buf);
  EXPECT_TRUE(quztest::regex_match(buf, "7\\.2\\.[0-9a-f]+/[0-9]{4}-[0-9]{2}-[0-9]{2}"))
      << buf;

  testing::internal::CaptureStdout();
  version_info2("PRODUCT", "1.0");
  std::string out = testing::internal::GetCapturedStdout();
  std::string text = std::string("PRODUCT ") + version_get(buf, "1.0") + " (Linux 64-bit, x86)";
  std::string dashes(text.size(), '-');
  EXPECT_EQ(out, dashes + "\n" + text + "\n" + dashes + "\n");

  testing::internal::CaptureStdout();
  version_info();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nTARVELO " QUZ_RELEASE "."), std::string::npos) << out;
}

} // namespace
