// Test support: network isolation over a recording command runner and a fake resolver, on a temporary folder.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/isolation.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {

// Addresses from their texts.
inline std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  // A text that does not parse is reported as a non-fatal test failure naming that text and is
  // skipped, so the result can be shorter than the list.
  std::vector<IpAddress> out;
  for (const char* t : texts) {
    auto a = parse_ip_address(t);
    EXPECT_TRUE(a) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

// Records every command; "nft -f" calls also keep the script file's name, mode and text. Commands listed in
// `failing` fail with "{program} failed".
struct RecordingRunner {
  // Whole command lines, program first and then its arguments, matched exactly against the
  // recorded line.
  std::set<std::vector<std::string>> failing;
  // When false, every nft call fails as if the program were not installed, before any script is
  // read.
  bool nft_works = true;
  // When true, "nft -f" calls fail only after their script has been recorded.
  bool nft_load_fails = false;
  std::vector<std::vector<std::string>> calls;
  // The three script vectors run in parallel: one entry per "nft -f" call, at the same index.
  std::vector<std::string> scripts;
  std::vector<std::filesystem::path> script_paths;
  std::vector<unsigned> script_modes;

  // The returned runner captures this, so the RecordingRunner must stay in place for as long as
  // the runner is used.
  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      // Recorded before any failure is chosen, so failed calls appear in calls as well.
      calls.push_back(line);
      if (program == "nft" && !nft_works) return fail("No such file or directory (os error 2)");
      if (program == "nft" && args.size() == 2 && args[0] == "-f") {
        script_paths.emplace_back(args[1]);
        std::ifstream in(args[1]);
        std::stringstream text;
        text << in.rdbuf();
        scripts.push_back(text.str());
        struct stat st {};
        // The script is read and stat'ed while the call runs, so it must still exist then; masking
        // with 07777 keeps the permission and special bits without the file type, and 0 stands for
        // a failed stat.
        script_modes.push_back(::stat(args[1].c_str(), &st) == 0 ? (st.st_mode & 07777) : 0);
        if (nft_load_fails)
          return fail(R"(nft ["-f", "<script>"] failed: Error: syntax error)"
                      "\n");
      }
      // Checked after the nft cases, so an "nft -f" line listed here still fails with the
      // syntax-error text when nft_load_fails is set.
      if (failing.count(line)) return fail(program + " failed");
      return {};
    };
  }
  // The calls of one program, without the program name.
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls)
      if (c[0] == program) out.emplace_back(c.begin() + 1, c.end());
    return out;
  }
};

struct IsolationFixture {
  // The default addresses are given out of order; each lookup sorts its own copy with
  // sort_backend_addresses.
  explicit IsolationFixture(std::vector<IpAddress> resolved = ips({"192.0.2.10", "192.0.2.9", "2001:db8::5"}))
      : resolved(std::move(resolved)) {
    std::filesystem::create_directory(tmp / "tmp");
    host.run = rec.runner();
    // The resolver and the runner point back at this fixture, so it must not be copied or moved
    // once built.
    host.resolve = [this](const std::string& name) -> Result<std::vector<IpAddress>> {
      // Every looked-up name is recorded, also when resolve_error makes the lookup fail.
      hosts.push_back(name);
      if (resolve_error) return fail(*resolve_error);
      auto list = this->resolved;
      sort_backend_addresses(list);
      return list;
    };
    host.temp_dir = tmp / "tmp";
    // The flag's folders under tmp/state are not created here.
    host.flag_path = tmp / "state" / "QuillMarch" / kIsolationFlagFileName;
  }
  Config config(std::string url = "https://backend.example") const {
    Config c;
    c.api_base_url = std::move(url);
    return c;
  }
  bool flag() const { return was_isolation_flag_set(host.flag_path); }

  test::TempDir tmp{"qm-isolation-"};
  RecordingRunner rec;
  std::vector<IpAddress> resolved;
  std::optional<std::string> resolve_error;
  std::vector<std::string> hosts;
  IsolationHost host;
};

}  // namespace qm::test
