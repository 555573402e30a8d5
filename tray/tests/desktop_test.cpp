#include "tray/desktop.hpp"

#include <gtest/gtest.h>

namespace qm::tray {
namespace {

TEST(Opener, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://console.example/enrol?code=1", true}, {"http://127.0.0.1:8080/x", true},
      {"HTTPS://console.example", true},              {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},                 {"/usr/bin/xterm", false},
      {"-e something", false},                        {"", false},
      {"smb://host/share", false},                    {"httpx://host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
  auto refused = open_url_with_desktop("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "refusing to open \"file:///etc/passwd\": only http and https addresses are opened");
}

TEST(Opener, CandidatesInOrder) {
  using Argvs = std::vector<std::vector<std::string>>;
  EXPECT_EQ(opener_commands("https://a", false),
            Argvs({{"xdg-open", "https://a"}, {"gio", "open", "https://a"}, {"gnome-open", "https://a"},
                   {"kde-open", "https://a"}}));
  EXPECT_EQ(opener_commands("https://a", true).front(), std::vector<std::string>({"wslview", "https://a"}));
}

TEST(Opener, ResultForms) {
  EXPECT_EQ(result_debug(Status{}), "Ok(())");
  EXPECT_EQ(result_debug(Status(fail("xdg-open exited with status 3"))), "Err(xdg-open exited with status 3)");
}

}  // namespace
}  // namespace qm::tray
