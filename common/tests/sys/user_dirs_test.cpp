/*
 * Checks how the user data directory is chosen. user_data_dir_for uses the XDG value only when it
 * is non-empty and absolute, and otherwise falls back to .local/share under the home directory.
 * Without a home it gives nothing, whatever the XDG value. user_data_dir and home_dir apply these
 * rules to the real environment.
 */
#include "qm/sys/user_dirs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"

namespace qm {
namespace {

TEST(UserDataDir, Rules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::filesystem::path> home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/srv/data", "/home/u1", "/srv/data/quillmarch"},
      {std::nullopt, "/home/u1", "/home/u1/.local/share/quillmarch"},
      {"relative/data", "/home/u1", "/home/u1/.local/share/quillmarch"},
      {"", "/home/u1", "/home/u1/.local/share/quillmarch"},
      {"/srv/data", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = user_data_dir_for(c.xdg, c.home);
    // An absent result is compared as nullopt, so a path where none was expected also fails.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
        << c.xdg.value_or("<unset>") << " " << (c.home ? c.home->string() : "<no home>");
  }
}

TEST(UserDataDir, ReadsTheEnvironment) {
  test::EnvGuard env("HOME", "/home/u1");
  env.set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(home_dir()->string(), "/home/u1");
  EXPECT_EQ(user_data_dir()->string(), "/srv/data/quillmarch");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(user_data_dir()->string(), "/home/u1/.local/share/quillmarch");
}

}  // namespace
}  // namespace qm
