// Restore: moves a quarantined file back to where it came from and takes its entry out of the quarantine list.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "qm/base/error.hpp"

namespace qm {

// Restores the first entry whose `original_path` equals `original_path` byte for byte and, when `expected_hash`
// is given, whose hash is present and equal to it byte for byte; when none does and the path goes through links,
// the entry of the file it leads to. Under the list's lock:
//   the list's read or parse error                          nothing changed
//   "No matching quarantine entry found"
//   "Quarantined file missing: {quarantine_path}"            the entry stays
//   the error opening or creating the original's parent     walked from "/" one component at a time through folder
//                                                            descriptors (any depth) without following links;
//                                                            missing folders are made (0777 before the umask) and
//                                                            given the stored file's owner and group
//   "Refusing to restore over an existing file: {original_path}"   something is there; the entry stays
//   the rename error                                         a parent swapped for a link fails, nothing moves;
//                                                            the entry stays
//   the journal's write error                                nothing moved; the entry stays
// The file goes back under the entry's raw bytes when it has them. The removal is recorded with `action_id`
// before the move (a removal whose file never moved is ignored when the list is read again). The entry's
// recorded mode is given back. On success prints "File restored: {quarantine_path} -> {original_path}". Errors
// carry no context.
Status restore_quarantined_file(std::string_view original_path, std::optional<std::string_view> expected_hash);
Status restore_quarantined_file(const std::filesystem::path& quarantine_dir, std::string_view original_path,
                                std::optional<std::string_view> expected_hash,
                                std::optional<std::string_view> action_id = std::nullopt);

// Whether the action `action_id` already restored a file (a restore carried out before a crash lost its report).
// Errors: the list's read or parse error.
Result<bool> restored_by_action(const std::filesystem::path& quarantine_dir, std::string_view action_id);

}  // namespace qm
