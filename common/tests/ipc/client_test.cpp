/*
 * Tests how the IPC client picks its socket path and how client_get_status reports errors and
 * replies. The path rule prefers the run directory whenever it exists, and otherwise falls back to
 * the data directory. Each reply case starts a OneShotFrameServer at the socket path with fixed
 * reply bytes, calls the client, then ends the server and removes the socket file so the next case
 * can use the same path.
 */
#include "qm/ipc/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "qm/ipc/frames.hpp"
#include "qm/sys/files.hpp"
#include "support/ipc.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace qm::test;

// ----------------------------------------------------------------------------------------------- socket path

TEST(SocketPath, Rule) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path run = tmp.path() / "run";
  EXPECT_EQ(ipc_socket_path_for(run, data), data / "quillmarch.sock");
  fs::create_directory(run);
  // Once run exists, the socket moves there; a missing data directory is never checked.
  EXPECT_EQ(ipc_socket_path_for(run, data), run / "quillmarch.sock");
  EXPECT_FALSE(fs::exists(data)) << "the rule creates nothing";

  // Any existing file counts, links followed; a dangling link does not.
  const fs::path file = tmp.path() / "file";
  std::ofstream(file).put('x');
  // A regular file counts as existing too, even though it cannot hold a socket.
  EXPECT_EQ(ipc_socket_path_for(file, data), file / "quillmarch.sock");
  fs::create_directory_symlink(run, tmp.path() / "link");
  EXPECT_EQ(ipc_socket_path_for(tmp.path() / "link", data), tmp.path() / "link" / "quillmarch.sock");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  EXPECT_EQ(ipc_socket_path_for(tmp.path() / "dangling", data), data / "quillmarch.sock");
}

TEST(ClientGetStatus, Errors) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s.sock";
  auto none = client_get_status(path);
  ASSERT_FALSE(none);
  // With no socket file, the client returns the OS error text and number instead of failing.
  EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");

  struct Case {
    std::string reply;
    std::string error;
  };
  // The cases are an empty reply, a reply declaring a frame over the size limit, and JSON without
  // message. "{"ok":true}" is 11 characters, so column 11 is the closing brace where the missing
  // field is found.
  for (const Case& c : {Case{"", "early eof"}, Case{bytes({1, 0, 0x10, 0}), "IPC frame too large: 1048577 bytes"},
                        Case{frame(R"({"ok":true})"), "missing field `message` at line 1 column 11"}}) {
    std::optional<OneShotFrameServer> server;
    server.emplace(path, c.reply);
    auto result = client_get_status(path);
    // Ends the server before the result is checked and before the socket file is removed.
    server.reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    fs::remove(path);
  }

  OneShotFrameServer server(path, frame(R"({"ok":false,"message":"x","agent_version":null})"));
  auto result = client_get_status(path);
  ASSERT_TRUE(result) << result.error().message();
  // A null agent_version is accepted and compares equal to minimal_reply(false, "x").
  EXPECT_EQ(*result, minimal_reply(false, "x"));
}

}  // namespace
}  // namespace qm
