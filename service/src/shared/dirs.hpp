// The service's directory set, created by the service at start and shared read-only with the agent.
#pragma once

#include <filesystem>
#include <memory>

namespace qm {

// The five directories of the service, in creation order. The first three hold the same path but are separate
// roles: pick a member by what is stored, never by its value.
struct QuillMarchDirs {
  std::filesystem::path base_dir;        // only created
  std::filesystem::path config_dir;      // config.toml
  std::filesystem::path state_dir;       // outbox.sqlite, intel/, ioc/, the migration marker
  std::filesystem::path logs_dir;        // migration.log, agent_crash.log, update.log, ioc_sweep.log
  std::filesystem::path quarantine_dir;  // quarantine manifest and files

  bool operator==(const QuillMarchDirs&) const = default;
};

// The directory set, shared read-only with the agent.
using SharedDirs = std::shared_ptr<const QuillMarchDirs>;

}  // namespace qm
