// Fuzzes the IOC pack reader on arbitrary bytes (the downloaded body and the cache file are outside input), the
// cache's written form of what it accepts (which must read back to the same pack), the compilation of the pack's
// patterns with their matching over the input's lines, and the process-indicator lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detection/ioc/checks.hpp"
#include "detection/ioc/pack.hpp"
#include "qm/base/text.hpp"

namespace {

bool all_utf8(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!qm::is_valid_utf8(t)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pack = qm::read_ioc_pack_bytes(text);
  if (!pack) return 0;
  const qm::IocPack& p = *pack;

  std::vector<std::string> texts = {p.version};
  for (const auto& i : p.process_indicators) {
    for (const std::string_view t : {i.kind, i.name, i.severity}) texts.emplace_back(t);
  }
  for (const auto* list :
       {&p.rules.suspicious_exec_dirs, &p.rules.suspicious_file_names, &p.rules.suspicious_path_contains,
        &p.rules.suspicious_cron_regex, &p.rules.suspicious_systemd_unit_regex}) {
    for (const std::string_view t : *list) texts.emplace_back(t);
  }
  if (all_utf8(texts)) {
    auto back = qm::read_ioc_pack(qm::write_ioc_pack(p));
    if (!back || !(*back == p)) std::abort();
  }

  qm::TextList patterns;
  for (std::size_t i = 0; i < std::min<std::size_t>(16, p.rules.suspicious_cron_regex.size()); ++i)
    patterns.push_back(p.rules.suspicious_cron_regex[i]);
  const qm::CompiledPatterns compiled(patterns);
  (void)qm::match_lines_against_regexes(text.substr(0, 4096), compiled, p.version);

  std::vector<qm::IocProcess> processes;
  for (const auto& i : p.process_indicators) processes.push_back({1, std::string(i.name), std::string(i.kind)});
  (void)qm::scan_process_indicators(p.process_indicators, processes);
  return 0;
}
