#include "detection/quarantine/restore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/paths.hpp"
#include "detection/quarantine/manifest.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/sys/files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The folder of `path`, opened without following links (missing folders made), and the last component's name.
struct RestoreTarget {
  UniqueFd dir;
  std::string name;
};

// The refusal when a folder on the way to `path` is a symbolic link.
std::string link_text(std::string_view path) {
  return fmt::format("Refusing to restore through a symbolic link: {}", path);
}

Result<RestoreTarget> locate_target(const fs::path& path, std::string_view shown, DirOwner owner) {
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  auto dir = open_dir_no_follow(absolute.parent_path(), true, owner);
  if (!dir) {
    if (dir.error().os_code() == ELOOP) return fail(link_text(shown));
    return fail(std::move(dir.error()));
  }
  return RestoreTarget{std::move(*dir), absolute.filename().string()};
}

// Where `path` leads when links on its way are followed, its last component's link chain included even when the
// final target is missing; none when no link is on the way.
std::optional<fs::path> link_target(fs::path path) {
  bool followed = false;
  for (int i = 0; i < 40; ++i) {
    const std::optional<std::string> link = read_link_text(path);
    if (!link) break;
    const fs::path next(*link);
    path = next.is_absolute() ? next : path.parent_path() / next;
    followed = true;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  // Without a link on the way the resolved path is the path itself, made absolute.
  if (!followed && resolved == fs::absolute(path, ec).lexically_normal()) return std::nullopt;
  return resolved;
}

}  // namespace

Status restore_quarantined_file(std::string_view original_path, std::optional<std::string_view> expected_hash) {
  return restore_quarantined_file(get_quarantine_dir(), original_path, expected_hash);
}

Result<bool> restored_by_action(const fs::path& quarantine_dir, std::string_view action_id) {
  QM_TRY_ASSIGN(QuarantineList list, open_quarantine_list(quarantine_dir));
  return list.restored_by(action_id);
}

Status restore_quarantined_file(const fs::path& quarantine_dir, std::string_view original_path,
                                std::optional<std::string_view> expected_hash,
                                std::optional<std::string_view> action_id) {
  QM_TRY_ASSIGN(QuarantineList list, open_quarantine_list(quarantine_dir));
  std::optional<QuarantineEntry> found = list.find(original_path, expected_hash);
  // A path through links names the entry of the file it leads to (quarantine records that file), even while
  // the file is away and the link dangles.
  if (!found) {
    if (const std::optional<fs::path> target = link_target(fs::path(original_path)))
      found = list.find(path_text(*target), expected_hash);
  }
  if (!found) return fail("No matching quarantine entry found");
  const QuarantineEntry& entry = *found;

  const fs::path from(entry.quarantine_path);
  const fs::path to = original_path_of(entry);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(fmt::format("Quarantined file missing: {}", entry.quarantine_path));

  // The stored file sits in the service's own folder, named by its own list; the way back to the original place
  // is walked without following links, making missing folders on the way as the file owner's.
  UniqueFd source_dir(::open(from.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!source_dir) return fail_last_os();
  const std::string source_name = from.filename().string();
  QM_TRY_ASSIGN(RestoreTarget target, locate_target(to, entry.original_path, DirOwner{st.st_uid, st.st_gid}));
  if (target.name.empty() || target.name == "." || target.name == "..") return fail_os(EINVAL);
  const std::string existing = fmt::format("Refusing to restore over an existing file: {}", entry.original_path);
  if (struct stat there{}; ::fstatat(target.dir.get(), target.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(existing);

  // The mode is given back while the file is still in the private folder, so nothing at the original place is
  // ever changed through a name another user could swap.
  const bool regular = S_ISREG(st.st_mode);
  if (entry.mode && regular) {
    if (::fchmodat(source_dir.get(), source_name.c_str(), static_cast<mode_t>(*entry.mode & 07777), 0) != 0)
      return fail_last_os();
  }
  const auto undo_mode = [&] {
    // Back to private while it stays in quarantine; a failure leaves it in the private folder all the same.
    if (entry.mode && regular && ::fchmodat(source_dir.get(), source_name.c_str(), 0600, 0) != 0) {
    }
  };
  // The removal is on record before the move, with the action that asked for it.
  if (Status recorded = list.record_removal(entry.quarantine_path, action_id); !recorded) {
    undo_mode();
    return recorded;
  }
  if (::renameat2(source_dir.get(), source_name.c_str(), target.dir.get(), target.name.c_str(), RENAME_NOREPLACE) !=
      0) {
    const int error = errno;
    undo_mode();
    if (error == EEXIST) return fail(existing);
    return fail_os(error);
  }
  list.forget(entry, action_id);
  out_line(fmt::format("File restored: {} -> {}", escape_for_log(entry.quarantine_path),
                       escape_for_log(entry.original_path)));
  return {};
}

}  // namespace qm
