/*
 * Tests the desktop helpers: which addresses may be handed to a browser opener, the text of a
 * refusal, which executable a restart should run, the order of opener commands, and the text form
 * of a result. Each test runs a table of cases against one pure function, except the restart test,
 * which builds real files in a temporary directory.
 */
#include "tray/desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;

// Only http and https pass, and the scheme is matched without regard to case ("HTTPS" passes). It
// must match exactly, so "httpx" fails even though it begins with "http". Paths, options and the
// empty string have no scheme and are refused.
TEST(Opener, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://console.example/enrol?code=1", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://console.example", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"-e something", false},
      {"", false},
      {"smb://host/share", false},
      {"httpx://host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
}

// A refusal names the scheme only: the rest of the address can carry the enrolment code.
TEST(Opener, ARefusalNamesOnlyTheScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd?code=AB12", "a \"file\" address"},
      {"SMB://host/AB12", "a \"smb\" address"},
      {"AB12-CD34", "an address without a scheme"},
      {"/x?code=AB12:34", "an address without a scheme"},
      {"", "an address without a scheme"},
  };
  for (const auto& [url, what] : cases) {
    // Every case is refused without an opener being started, so the result carries only the
    // refusal error.
    auto refused = open_url_with_desktop(url);
    ASSERT_FALSE(refused) << url;
    // The scheme is shown in lower case ("SMB" becomes "smb"). Text before a colon that cannot be
    // a scheme, as in "/x?code=AB12:34", counts as no scheme, so the code after it never appears.
    EXPECT_EQ(refused.error().debug(), "refusing to open " + what + ": only http and https addresses are opened");
  }
}

TEST(Restart, StartsThePathTheProgramWasStartedFrom) {
  qm::test::TempDir tmp("qm-tray-restart-");
  const fs::path started = tmp / "current" / "quillmarch-tray";
  const fs::path old_version = tmp / "1.2.12" / "quillmarch-tray";
  fs::create_directories(started.parent_path());
  fs::create_directories(old_version.parent_path());
  qm::test::put_file(started, "new");
  qm::test::put_file(old_version, "old");
  // A running executable that was replaced on disk is reported with a " (deleted)" suffix, so this
  // text names no file.
  const std::string deleted = started.string() + " (deleted)";
  struct Case {
    const char* name;
    std::optional<fs::path> start_path;
    std::optional<std::string> running_exe;
    std::optional<fs::path> want;
  };
  // The rule the cases show: an existing start path wins, even over a running executable in
  // another folder. Otherwise an existing running executable is used. If neither names a file, the
  // result is empty.
  const std::vector<Case> cases = {
      {"renamed away by an upgrade", started, deleted, started},
      {"run through a link to the old version's folder", started, old_version.string(), started},
      {"start path gone, program still in place", tmp / "absent", old_version.string(), old_version},
      {"start path unknown", std::nullopt, old_version.string(), old_version},
      {"neither names a file", tmp / "absent", deleted, std::nullopt},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_path(c.start_path, c.running_exe), c.want) << c.name;
}

TEST(Opener, CandidatesInOrder) {
  using Argvs = std::vector<std::vector<std::string>>;
  // The candidates come in a fixed fallback order, and each argv ends with the address unchanged.
  EXPECT_EQ(opener_commands("https://a", false), Argvs({{"xdg-open", "https://a"},
                                                        {"gio", "open", "https://a"},
                                                        {"gnome-open", "https://a"},
                                                        {"kde-open", "https://a"}}));
  // With the second argument true, wslview comes first. Only the head of the list is checked.
  EXPECT_EQ(opener_commands("https://a", true).front(), std::vector<std::string>({"wslview", "https://a"}));
}

TEST(Opener, ResultForms) {
  // A success prints as "Ok(())" and a failure as "Err(" plus its message plus ")". The fake
  // platform's open_url returns results in this same text form.
  EXPECT_EQ(result_debug(Status{}), "Ok(())");
  EXPECT_EQ(result_debug(Status(fail("xdg-open exited with status 3"))), "Err(xdg-open exited with status 3)");
}

}  // namespace
}  // namespace qm::tray
