#include "detection/scan/deep_scan.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "detection/intel/hashing.hpp"
#include "detection/scan/check_pipeline.hpp"
#include "detection/scan/scan_batch.hpp"
#include "detection/scan/walker.hpp"
#include "qm/base/text.hpp"
#include "qm/base/time.hpp"
#include "qm/run/channel.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace {

constexpr std::array<std::string_view, 6> kPrunedEqual = {"/proc", "/sys", "/dev", "/run", "/var/run", "/snap"};
constexpr std::array<std::string_view, 8> kPrunedBelow = {
    "/proc/", "/sys/", "/dev/", "/run/", "/var/run/", "/snap/", "/var/lib/docker/", "/var/lib/containerd/"};
constexpr std::array<std::string_view, 5> kSkippedRoots = {"/sys", "/dev", "/run", "/var/run", "/proc"};
constexpr std::array<std::string_view, 12> kPseudoTypes = {"proc",    "sysfs",   "devtmpfs", "cgroup",
                                                           "cgroup2", "debugfs", "tracefs",  "securityfs",
                                                           "pstore",  "bpf",     "configfs", "fusectl"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A mount-table field with its octal escapes (\040 for a blank, \012 for a line feed, ...) decoded.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::uint8_t percent_of(std::uint64_t scanned, std::uint64_t total) {
  if (total == 0) return 100;
  const U128 p = static_cast<U128>(scanned) * 100 / total;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

bool cancel_requested(const RwLocked<DeepScanState>& state) {
  return state.read([](const DeepScanState& s) { return s.cancel_requested; });
}

// Items travel to the batcher in groups, so that the two threads meet once per group rather than once per file
// (a wake-up per file costs more than the file's whole look-up in a warm rescan). The channel holds at most
// kDeepScanChannelCapacity items in groups, plus the group being filled.
constexpr std::size_t kItemGroup = 50;

// One group: the paths and hash texts of its files one after the other in one text, so that the walker makes
// no allocation per file (memory the batcher would free on its own thread); the batcher makes the PendingItems.
class ItemGroup {
 public:
  ItemGroup() {
    text_.reserve(kItemGroup * 160);
    ends_.reserve(kItemGroup);
  }

  std::size_t size() const { return ends_.size(); }
  void add(std::string_view path, std::string_view hash) {
    text_.append(path);
    const std::size_t path_end = text_.size();
    text_.append(hash);
    ends_.push_back({path_end, text_.size()});
  }
  // A cached hash, its text written straight into the group's.
  void add(std::string_view path, const DeepScanCache::Digest& hash) {
    text_.append(path);
    const std::size_t path_end = text_.size();
    append_hex_lower(text_, DeepScanCache::digest_bytes(hash));
    ends_.push_back({path_end, text_.size()});
  }
  PendingItem item(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1].hash_end;
    const Ends& e = ends_[i];
    const std::string_view text = text_;
    return PendingItem{std::string(text.substr(begin, e.path_end - begin)),
                       std::string(text.substr(e.path_end, e.hash_end - e.path_end))};
  }

 private:
  struct Ends {
    std::size_t path_end;
    std::size_t hash_end;
  };
  std::string text_;
  std::vector<Ends> ends_;
};

// A file's hash as the hashing pass has it: from the cache (its 32 bytes) or read just now (text).
struct FoundHash {
  std::optional<DeepScanCache::Digest> cached;
  std::optional<std::string> read;
};

class ItemSender {
 public:
  explicit ItemSender(Sender<ItemGroup> sender) : sender_(std::move(sender)) {}
  ItemSender(const ItemSender&) = delete;
  ItemSender& operator=(const ItemSender&) = delete;
  ~ItemSender() {
    try {
      (void)flush();
    } catch (...) {  // out of memory at the very end: the last group is lost, the scan still ends
    }
  }

  // Nothing for a file without hash. False once the batcher is gone.
  bool send(std::string_view path, const FoundHash& hash) {
    if (hash.cached) {
      group_.add(path, *hash.cached);
    } else if (hash.read) {
      group_.add(path, *hash.read);
    } else {
      return true;
    }
    return group_.size() < kItemGroup || flush();
  }

  bool flush() {
    if (group_.size() == 0) return true;
    ItemGroup full = std::exchange(group_, ItemGroup{});
    return sender_.send(std::move(full)).has_value();
  }

 private:
  Sender<ItemGroup> sender_;
  ItemGroup group_;
};

bool usable_root(const std::string& root) {
  return exists_following_links(root) && !should_skip_root(lossy_utf8(root));
}

// Pass 1: counts the regular files under the usable roots, then starts the progress (at 100 when there are none).
void count_pass(const std::vector<std::string>& roots, const WalkOptions& walk, RwLocked<DeepScanState>& state) {
  std::uint64_t total = 0;
  for (const std::string& root : roots) {
    if (!usable_root(root)) continue;
    walk_tree(root, walk, [&](const WalkEntry& entry) {
      if (entry.kind == EntryKind::Regular) total = saturating_inc(total);
      return cancel_requested(state) ? WalkControl::Stop : WalkControl::Continue;
    });
  }
  state.write([&](DeepScanState& s) {
    s.total = total;
    s.percent = total == 0 ? 100 : 0;
  });
}

// A regular file the hashing pass reached, from its one stat. Holds a view of the walk's path text, which lives
// for the visit: neither copied nor moved.
struct SeenFile {
  SeenFile(const WalkEntry& entry, const struct stat& st)
      : size(static_cast<std::uint64_t>(st.st_size)),
        mtime(file_mtime_ms(st)),
        now(unix_millis_now()),
        cacheable(is_valid_utf8(entry.path)) {
    if (!cacheable) lossy = lossy_utf8(entry.path);
    text = cacheable ? std::string_view(entry.path) : std::string_view(lossy);
  }
  SeenFile(const SeenFile&) = delete;
  SeenFile& operator=(const SeenFile&) = delete;

  std::uint64_t size = 0;
  U128 mtime = 0;
  U128 now = 0;
  // A name that is not valid UTF-8 has a lossy key that another name could share: it is never cached.
  bool cacheable = false;
  std::string lossy;      // the lossy UTF-8 form of a name that is not valid UTF-8
  std::string_view text;  // the path as UTF-8: the cache key and the progress's last path
};

// The hash of one file into `hash`: the cached one when size and time are unchanged, else read anew and cached.
// Reads no more than the size just seen: a file that grows meanwhile gets no hash (and a new look next time).
// False when the file was replaced since its stat: it is left for the next scan.
bool file_hash(const WalkEntry& entry, const struct stat& st, const SeenFile& file, RwLocked<DeepScanCache>& cache,
               FoundHash& hash) {
  if (file.cacheable) {
    std::optional<DeepScanCache::Stored> known =
        cache.write([&](DeepScanCache& c) { return c.touch(file.text, file.now); });
    if (known && known->size == file.size && known->mtime_ms == file.mtime) {
      hash.cached = known->hash;
      return true;
    }
  }
  if (!hash_walked_file(entry, st, file.size, hash.read)) return false;
  if (file.cacheable) {
    cache.write([&](DeepScanCache& c) {
      (void)c.insert_or_assign(file.text, FileHashMeta{file.size, file.mtime, hash.read, file.now});
    });
  }
  return true;
}

// Pass 2, one entry at a time: hash what is new or changed, count it, send every known hash. Ends on a cancel
// request and when the batcher is gone.
class HashPass {
 public:
  HashPass(RwLocked<DeepScanState>& state, RwLocked<DeepScanCache>& cache, ItemSender& sender)
      : state_(state), cache_(cache), sender_(sender) {}

  bool ended() const { return ended_; }

  WalkControl visit(const WalkEntry& entry) {
    // 1. A cancel ends the pass; only regular files count.
    if (cancel_requested(state_)) return end();
    if (entry.kind != EntryKind::Regular) return WalkControl::Continue;

    // 2. One stat per file, through the folder the walk holds open (a link swapped in is not followed).
    struct stat st {};
    if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return WalkControl::Continue;
    }
    const SeenFile file(entry, st);

    // 3. Its hash, known or read.
    FoundHash hash;
    if (!file_hash(entry, st, file, cache_, hash)) return WalkControl::Continue;

    // 4. Progress.
    scanned_ = saturating_inc(scanned_);
    state_.write([&](DeepScanState& s) {
      s.scanned = scanned_;
      s.last_path = file.text;
      s.percent = percent_of(scanned_, s.total);
    });

    // 5. The hash to the batcher.
    if (!sender_.send(entry.path, hash)) return end();
    return WalkControl::Continue;
  }

 private:
  WalkControl end() {
    ended_ = true;
    return WalkControl::Stop;
  }

  RwLocked<DeepScanState>& state_;
  RwLocked<DeepScanCache>& cache_;
  ItemSender& sender_;
  std::uint64_t scanned_ = 0;
  bool ended_ = false;
};

// The two passes of the walker. Ends normally on a cancel request and when the batcher is gone.
void deep_walk(const std::vector<std::string>& roots, const WalkOptions& walk, RwLocked<DeepScanState>& state,
               RwLocked<DeepScanCache>& cache, ItemSender& sender) {
  // 1. Count the regular files.
  count_pass(roots, walk, state);

  // 2. Hash what is new or changed, send every known hash.
  HashPass pass(state, cache, sender);
  for (const std::string& root : roots) {
    if (pass.ended()) break;
    if (!usable_root(root)) continue;
    walk_tree(root, walk, [&pass](const WalkEntry& entry) { return pass.visit(entry); });
  }
}

// Clears the flags on every way out of a scan, so a failed scan never blocks the next one; only while they are still
// this scan's own, so a scan started in the moments this one takes to finish keeps its `running` and its cancel.
class ClearRunningOnExit {
 public:
  ClearRunningOnExit(const SharedDeepScanState& state, std::uint64_t scan_id) : state_(state), scan_id_(scan_id) {}
  ~ClearRunningOnExit() {
    state_->write([this](DeepScanState& s) { s.clear_if_owned(scan_id_); });
  }
  ClearRunningOnExit(const ClearRunningOnExit&) = delete;
  ClearRunningOnExit& operator=(const ClearRunningOnExit&) = delete;

 private:
  const SharedDeepScanState& state_;
  std::uint64_t scan_id_;
};

}  // namespace

bool should_prune_dir(std::string_view path_text) {
  // Every pruned text is at least four bytes, "/" and then d, p, r, s or v: the walk asks this of every entry,
  // and most are let through on their second byte.
  if (path_text.size() < 4 || path_text[0] != '/') return false;
  switch (path_text[1]) {
    case 'd':
    case 'p':
    case 'r':
    case 's':
    case 'v':
      break;
    default:
      return false;
  }
  if (contains(kPrunedEqual, path_text)) return true;
  return std::any_of(kPrunedBelow.begin(), kPrunedBelow.end(),
                     [&](std::string_view prefix) { return path_text.starts_with(prefix); });
}

bool should_skip_root(std::string_view path_text) { return contains(kSkippedRoots, path_text); }

bool is_pseudo_fs_type(std::string_view fs_type) { return contains(kPseudoTypes, fs_type); }

std::vector<MountPoint> read_mounts() {
  std::vector<MountPoint> mounts;
  Result<std::string> text = read_file("/proc/self/mounts");
  if (!text) return mounts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // device mount-point type options dump pass
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::size_t c = line.find(' ', b + 1);
    if (c == std::string_view::npos) c = line.size();
    mounts.push_back(
        MountPoint{unescape_mount_field(line.substr(a + 1, b - a - 1)), std::string(line.substr(b + 1, c - b - 1))});
  }
  return mounts;
}

std::vector<std::string> build_deep_scan_roots(const std::vector<MountPoint>& mounts) {
  std::vector<std::string> roots;
  for (const MountPoint& m : mounts) {
    if (!is_pseudo_fs_type(m.fs_type)) roots.push_back(m.path);
  }
  roots.emplace_back("/");
  std::erase_if(roots, [](const std::string& p) { return p.empty(); });
  std::stable_sort(roots.begin(), roots.end(), path_component_less);
  roots.erase(std::unique(roots.begin(), roots.end(),
                          [](const std::string& a, const std::string& b) {
                            return !path_component_less(a, b) && !path_component_less(b, a);
                          }),
              roots.end());
  std::erase_if(roots, [](const std::string& p) {
    if (!is_dir(p)) return true;
    const std::string text = lossy_utf8(p);
    for (std::string_view top : kPrunedEqual) {
      if (text == top || (text.starts_with(top) && text.size() > top.size() && text[top.size()] == '/')) return true;
    }
    return false;
  });
  if (roots.empty()) roots.emplace_back("/");
  return roots;
}

std::optional<std::vector<std::string>> deep_scan_roots_setting(const EnvLookup& env) {
  const std::optional<std::string> given = env(kDeepScanRootsVar);
  if (!given || given->empty()) return std::nullopt;
  std::vector<std::string> roots;
  std::string_view rest = *given;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    if (!one.empty()) roots.emplace_back(one);
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return roots;
}

std::vector<std::string> deep_scan_roots(const std::optional<std::vector<std::string>>& given) {
  if (given) return *given;
  return build_deep_scan_roots(read_mounts());
}

Status run_deep_scan(const ScanServices& services, const SharedDeepScanState& state, const SharedDeepScanCache& cache) {
  std::unordered_set<std::string> pruned;
  for (const MountPoint& m : read_mounts()) {
    if (is_pseudo_fs_type(m.fs_type)) pruned.insert(m.path);
  }
  return run_deep_scan(services, state, cache, deep_scan_roots(services.settings.deep_scan_roots), std::move(pruned));
}

Status run_deep_scan(const ScanServices& services, const SharedDeepScanState& state, const SharedDeepScanCache& cache,
                     std::vector<std::string> roots, std::unordered_set<std::string> pruned_mounts) {
  if (services.count) services.count(ScanCount::DeepStarted);
  const std::uint64_t scan_id = state->write([](DeepScanState& s) {
    s.reset_for_start();
    return s.scan_id;
  });
  ClearRunningOnExit clear_on_exit(state, scan_id);
  std::erase_if(roots, [](const std::string& r) { return should_skip_root(lossy_utf8(r)); });

  WalkOptions walk;
  walk.max_open_dirs = kScanMaxOpenDirs;
  walk.skip_pseudo_file_systems = true;
  std::size_t longest_mount = 0;
  for (const std::string& m : pruned_mounts) longest_mount = std::max(longest_mount, m.size());
  // The pruned texts are ASCII, so the raw path matches them exactly when its lossy text does: no copy per entry.
  walk.prune = [pruned = std::move(pruned_mounts), longest_mount](std::string_view path) {
    return should_prune_dir(path) || (path.size() <= longest_mount && pruned.contains(std::string(path)));
  };

  auto [sender, receiver] = bounded_channel<ItemGroup>(kDeepScanChannelCapacity / kItemGroup);
  std::promise<Status> walker_result;
  std::future<Status> walker_done = walker_result.get_future();
  // A joining thread: should the batcher end by an exception, the receiver goes first (so the walker's next send
  // fails and it ends) and the walker is joined, never left running.
  std::jthread walker([&, tx = std::move(sender)]() mutable {
    Status result;
    try {
      ItemSender own(std::move(tx));  // the rest is sent, and the channel closes for the batcher, when the walk ends
      deep_walk(roots, walk, *state, *cache, own);
    } catch (const std::exception& e) {
      result = fail(std::string("deep scan walker failed: ") + e.what());
    } catch (...) {
      result = fail("deep scan walker failed");
    }
    walker_result.set_value(std::move(result));
  });

  {
    Receiver<ItemGroup> rx = std::move(receiver);
    // Batches of 400 checked a few at a time, answers handled in batch order.
    CheckPipeline checks(services, kDeepScanBatch);
    std::vector<PendingItem> batch;
    batch.reserve(kDeepScanBatchSize);
    while (std::optional<ItemGroup> group = rx.recv()) {
      for (std::size_t i = 0; i < group->size(); ++i) {
        batch.push_back(group->item(i));
        if (batch.size() >= kDeepScanBatchSize) {
          checks.submit(std::exchange(batch, {}));
          batch.reserve(kDeepScanBatchSize);
        }
      }
    }
    checks.submit(std::move(batch));
    checks.finish();
  }
  walker.join();
  QM_TRY(walker_done.get());

  state->write([scan_id](DeepScanState& s) {
    if (s.scan_id != scan_id) return;  // a later scan owns the progress by now
    s.clear_if_owned(scan_id);
    s.percent = 100;
  });
  cache->write([&](DeepScanCache& c) {
    c.prune(unix_millis_now(), kDeepScanCacheMaxAgeMs);
    save_deep_cache(c, services.agent_state_dir);
  });
  if (services.count) services.count(ScanCount::DeepCompleted);
  return {};
}

}  // namespace qm
