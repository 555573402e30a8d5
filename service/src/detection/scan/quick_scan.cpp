#include "detection/scan/quick_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "detection/intel/hashing.hpp"
#include "detection/scan/scan_batch.hpp"
#include "detection/scan/walker.hpp"
#include "qm/base/env.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

constexpr std::array<std::string_view, 9> kTargetExtensions = {"exe", "dll", "sys", "scr", "bat",
                                                               "cmd", "ps1", "vbs", "js"};
constexpr std::array<std::string_view, 4> kUserFolders = {"Downloads", "Desktop", "Documents", ".cache"};

std::string join(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool component_equal(const std::string& a, const std::string& b) {
  return !path_component_less(a, b) && !path_component_less(b, a);
}

void sleep_after_hash() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A root in a user's home: its owner may make any part of it a link (Downloads -> /root), so it is opened without
// following a link in any component, and a root that is a link is not walked.
bool is_under_home(std::string_view root) { return root == "/home" || root.starts_with("/home/"); }

}  // namespace

void push_user_roots(std::vector<std::string>& roots, std::string_view home) {
  for (std::string_view folder : kUserFolders) roots.push_back(join(home, folder));
}

std::vector<std::string> build_quick_scan_roots() {
  return build_quick_scan_roots(process_env("HOME"), "/home", {"/tmp", "/var/tmp"});
}

std::vector<std::string> build_quick_scan_roots(const std::optional<std::string>& home, const std::string& homes_dir,
                                                const std::vector<std::string>& extra_roots) {
  std::vector<std::string> roots;
  if (home) {
    push_user_roots(roots, *home);
  } else {
    if (DIR* dir = ::opendir(homes_dir.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (is_valid_utf8(name) && name.front() == '.') continue;
        std::string path = join(homes_dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        push_user_roots(roots, path);
      }
      ::closedir(dir);
    }
    roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
  }
  std::erase_if(roots, [](const std::string& p) { return !exists_following_links(p); });
  std::stable_sort(roots.begin(), roots.end(), path_component_less);
  roots.erase(std::unique(roots.begin(), roots.end(), component_equal), roots.end());
  return roots;
}

bool is_target_ext(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  const std::string lower = ascii_lower(ext);
  return std::find(kTargetExtensions.begin(), kTargetExtensions.end(), lower) != kTargetExtensions.end();
}

namespace {

// True when a gate holds: quick scans off, the CPU busy, on battery (asked only when the policy says so), or a deep
// scan running.
bool gate_holds(const ScanServices& services, const ScanPolicy& policy, const RwLocked<DeepScanState>& deep) {
  if (!policy.quick_scan_enabled) return true;
  const ScanGatesFor<ScanPolicy>& gates = services.gates;
  if (gates.cpu_busy(policy)) return true;
  if (policy.skip_if_on_battery && gates.on_battery()) return true;
  return deep.read([](const DeepScanState& s) { return s.running; });
}

Status cycle(const ScanServices& services, FileHashCache& cache, const RwLocked<DeepScanState>& deep,
             const std::vector<std::string>* given_roots) {
  const ScanPolicy policy = services.read_policy ? services.read_policy() : ScanPolicy{};
  if (gate_holds(services, policy, deep)) return {};
  if (services.count) services.count(ScanCount::QuickStarted);

  const std::vector<std::string> roots = given_roots != nullptr ? *given_roots : build_quick_scan_roots();
  const std::uint64_t max_files = std::max<std::uint64_t>(policy.max_files_per_quick_scan, 1);
  WalkOptions walk;
  walk.max_depth = static_cast<std::size_t>(std::max<std::uint64_t>(policy.max_depth_quick_scan, 1));
  walk.max_open_dirs = kScanMaxOpenDirs;

  const std::function<std::chrono::steady_clock::time_point()> clock =
      services.clock ? services.clock : [] { return std::chrono::steady_clock::now(); };
  std::vector<PendingItem> pending;
  std::uint64_t hashed = 0;
  // Time spent on new hashes; once it reaches the budget the cycle ends and the next one goes on from there.
  std::chrono::steady_clock::duration hashing{};
  const auto done = [&] { return hashed >= max_files || hashing >= kPassHashBudget; };
  for (const std::string& root : roots) {
    if (done()) break;
    if (!exists_following_links(root)) continue;
    walk.root_without_links = is_under_home(root);
    walk_tree(root, walk, [&](const WalkEntry& entry) {
      if (done()) return WalkControl::Stop;
      if (entry.kind != EntryKind::Regular || !is_target_ext(entry.path)) return WalkControl::Continue;
      // Read through the folder the walk holds open, so a link swapped in meanwhile leads nowhere else.
      struct stat st {};
      if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return WalkControl::Continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const U128 mtime = file_mtime_ms(st);
      const U128 now = unix_millis_now();
      // Keyed by the exact bytes of the path, so a name that is not valid UTF-8 is remembered like any other.
      auto it = cache.find(entry.path);
      if (it != cache.end()) {
        it->second.last_seen_ms = now;
        if (it->second.size == size && it->second.mtime_ms == mtime) return WalkControl::Continue;
      }
      // Read no more than the size just seen: a file that grows meanwhile gets no hash (and a new look next time).
      // A file over the size bound is not read at all and is remembered like a failed hash; a file replaced since
      // its stat is left for the next cycle.
      const auto started = clock();
      std::optional<std::string> hash;
      const bool same_file = size > kPassHashMaxFileBytes || hash_walked_file(entry, st, size, hash);
      hashing += clock() - started;
      if (!same_file) return WalkControl::Continue;
      cache.insert_or_assign(entry.path, FileHashMeta{size, mtime, hash, now});
      if (hash) pending.push_back(PendingItem{entry.path, std::move(*hash)});
      ++hashed;
      sleep_after_hash();
      if (pending.size() >= kQuickScanBatchSize) {
        flush_quick_scan_batch(pending, services);
        pending.clear();
      }
      return WalkControl::Continue;
    });
  }
  if (!pending.empty()) flush_quick_scan_batch(pending, services);

  if (services.count) services.count(ScanCount::QuickCompleted);
  prune_hash_cache(cache, unix_millis_now(), kQuickScanCacheMaxAgeMs);
  return {};
}

}  // namespace

Status run_quick_scan_cycle(const ScanServices& services, FileHashCache& cache,
                            const RwLocked<DeepScanState>& deep_scan_state) {
  return cycle(services, cache, deep_scan_state, nullptr);
}

Status run_quick_scan_cycle(const ScanServices& services, FileHashCache& cache,
                            const RwLocked<DeepScanState>& deep_scan_state, const std::vector<std::string>& roots) {
  return cycle(services, cache, deep_scan_state, &roots);
}

}  // namespace qm
