// Route targets: what a target owns is freed with it, and out names that
// name nothing known are logged and leave the target as it was.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "routing.h"
#include "url.h"

#include <string>
#include <vector>

namespace {

TEST(RouteTarget, FreeReleasesEverythingItOwns)
{
  routetarget_t *t = routetarget_create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pbuf_size(t->outs), 0);
  EXPECT_EQ(t->group, nullptr);
  EXPECT_EQ(t->lb, 0);
  // The address, the plugin argument and the options belong to the
  // target; the leak check of the sanitizer build fails on any of them.
  t->url = url_create("http://127.0.0.1:1/x");
  ASSERT_NE(t->url, nullptr);
  t->pluginarg = xstrdup("arg");
  vbuf_append(&t->username, "user");
  t->options = pbuf_create(4, 0, yrp_option_free);
  pbuf_append(t->options, yrp_option_create_string(YRP_KEY_DESTADDR, "49", 2));
  routetarget_free(t);
  routetarget_free(nullptr);
}

TEST(RouteTarget, UnknownOutNamesAreLoggedAndIgnored)
{
  struct {
    const char *file;
    std::string want;
  } cases[] = {
      {"routes.txt", "rle_addout: route target connector `nosuch' not found in file `routes.txt', ignored\n"},
      {nullptr, "rle_addout: route target connector `nosuch' not found, ignored\n"},
  };
  for (const auto &c : cases) {
    routetarget_t *t = routetarget_create();
    std::vector<std::string> lines = quztest::captured([&] { rle_addout(t, "nosuch", c.file); });
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    EXPECT_EQ(pbuf_size(t->outs), 0);
    EXPECT_EQ(t->group, nullptr);
    routetarget_free(t);
  }
}

} // namespace
