#include "agent/isolation.hpp"

#include "qm/sys/process.hpp"
#include "qm/base/text.hpp"

namespace qm {

Status run_cmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  QM_TRY_ASSIGN(auto out, run_process(argv));
  if (out.success()) return {};
  return fail(program + " " + debug_list(args) + " failed: " + lossy_utf8(out.stderr_text) + "\n" +
              lossy_utf8(out.stdout_text));
}

bool nft_supported() { return nft_supported(run_cmd); }

bool nft_supported(const CommandRunner& run) { return run("nft", {"--version"}).has_value(); }

nlohmann::ordered_json to_json(const NetworkIsolationStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = status.enabled;
  j["mode"] = status.mode;
  return j;
}

NetworkIsolationStatus get_network_isolation_status() { return get_network_isolation_status(run_cmd); }

NetworkIsolationStatus get_network_isolation_status(const CommandRunner& run) {
  if (nft_supported(run) && run("nft", {"list", "table", "inet", "quillmarch_isolation"})) {
    return {true, "nft"};
  }
  if (run("iptables", {"-S", "QUILLMARCH_OUT"})) return {true, "iptables"};
  return {false, "none"};
}

}  // namespace qm
