// Restore: moves a quarantined file back to where it came from and takes its entry out of the manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "qm/base/error.hpp"

namespace qm {

// Restores the first manifest entry whose `original_path` equals `original_path` byte for byte and, when
// `expected_hash` is given, whose hash is present and equal to it byte for byte; when none does and the path goes
// through links, the entry of the file it leads to. Under the manifest lock:
//   load_manifest's error                                   manifest untouched
//   "No matching quarantine entry found"
//   "Quarantined file missing: {quarantine_path}"            manifest untouched
//   the error creating the original's parent (with missing ancestors, 0777 before the umask)
//   "Refusing to restore over an existing file: {original_path}"   something is there; manifest untouched
//   the rename error                                         the parent of the original path is opened one
//                                                            component at a time without following links; a
//                                                            parent swapped for a link fails, nothing moves;
//                                                            manifest untouched
//   save_manifest's error                                    the file is back, its entry still listed (the next
//                                                            load settles it away)
// The entry's recorded mode is given back. On success prints "File restored: {quarantine_path} ->
// {original_path}". Errors carry no context.
Status restore_quarantined_file(std::string_view original_path, std::optional<std::string_view> expected_hash);
Status restore_quarantined_file(const std::filesystem::path& quarantine_dir, std::string_view original_path,
                                std::optional<std::string_view> expected_hash);

}  // namespace qm
