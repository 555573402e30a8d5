#include "tray/tray_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qm/sys/user_dirs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TrayLog, Location) {
  EXPECT_EQ(tray_log_path_for(fs::path("/d/quillmarch")), fs::path("/d/quillmarch/tray.log"));
  EXPECT_EQ(tray_log_path_for(std::nullopt), fs::path("tray.log"));
  // The data directory rule: an absolute XDG_DATA_HOME, else the home's .local/share; a relative one is ignored.
  EXPECT_EQ(tray_log_path_for(user_data_dir_for(std::string("/x/data"), fs::path("/home/u"))),
            fs::path("/x/data/quillmarch/tray.log"));
  EXPECT_EQ(tray_log_path_for(user_data_dir_for(std::string("rel/data"), fs::path("/home/u"))),
            fs::path("/home/u/.local/share/quillmarch/tray.log"));
}

TEST(TrayLog, AppendsLinesAndCreatesTheFolder) {
  qm::test::TempDir tmp;
  const fs::path log = tmp.path() / "a" / "b" / "tray.log";
  append_log_line(log, true, "[tray] one");
  append_log_line(log, true, "[tray] two");
  EXPECT_EQ(slurp(log), "[tray] one\n[tray] two\n");
}

TEST(TrayLog, FailuresAreSilent) {
  qm::test::TempDir tmp;
  // The folder's place is taken by a file: the line is lost, nothing is thrown or created.
  std::ofstream(tmp.path() / "file").put('x');
  append_log_line(tmp.path() / "file" / "quillmarch" / "tray.log", true, "[tray] lost");
  EXPECT_FALSE(fs::exists(tmp.path() / "file" / "quillmarch"));
  // No folder creation asked for: a missing folder loses the line too.
  append_log_line(tmp.path() / "missing" / "tray.log", false, "[tray] lost");
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(TrayLog, APlantedLinkIsNotWrittenThrough) {
  qm::test::TempDir tmp;
  std::ofstream(tmp.path() / "secret") << "kept";
  fs::create_symlink(tmp.path() / "secret", tmp.path() / "tray.log");
  append_log_line(tmp.path() / "tray.log", true, "[tray] lost");
  EXPECT_EQ(slurp(tmp.path() / "secret"), "kept");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "tray.log"));
}

TEST(TrayLog, ProcessLogFollowsTheEnvironment) {
  qm::test::TempDir tmp;
  qm::test::EnvGuard home("HOME", tmp.path().string());
  qm::test::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
  log_line("[tray] here");
  EXPECT_EQ(slurp(tmp.path() / "xdg" / "quillmarch" / "tray.log"), "[tray] here\n");
}

}  // namespace
}  // namespace qm::tray
