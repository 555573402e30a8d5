// SHA-256 of byte strings and of files, as lower-case hexadecimal text.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm/base/error.hpp"

namespace qm {

// Incremental SHA-256 for data that arrives in chunks (downloads, copies).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // The digest of everything fed so far as 64 lower-case hex digits; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of arbitrary bytes, high half-byte first.
std::string hex_lower(std::string_view bytes);
// The same appended to `out`.
void append_hex_lower(std::string& out, std::string_view bytes);

// No bound on the size of a hashed file.
inline constexpr std::uint64_t kNoFileSizeLimit = std::numeric_limits<std::uint64_t>::max();

// SHA-256 of a regular file's whole content, streamed, as 64 lower-case hex digits. The file is read in pieces of
// up to 1 MiB into a buffer that each calling thread makes on its first file hash and keeps until it ends; it is
// read to a read of 0 bytes, whatever fstat said of its size. The file is opened
// non-blocking, so a FIFO or device put in its place fails at once instead of hanging the caller. The error
// is the operating-system error of the failed open/fstat/read ("Is a directory (os error 21)" for a
// directory), "not a regular file", or "file larger than {max_bytes} bytes" for a file whose size is above
// `max_bytes` (checked before reading, and again while reading, so a file that grows is cut off too).
Result<std::string> compute_file_sha256_checked(const std::string& path, std::uint64_t max_bytes = kNoFileSizeLimit);

// The same hash over an open descriptor (read from its current offset), for callers that open the file themselves
// to tell an open error from a read error. Errors as compute_file_sha256_checked's, after the open.
Result<std::string> sha256_of_fd(int fd, std::uint64_t max_bytes = kNoFileSizeLimit);

// Same hash; any failure is an absent result with no text (scans, telemetry).
std::optional<std::string> compute_file_sha256(const std::string& path, std::uint64_t max_bytes = kNoFileSizeLimit);

// Copies the content and permission bits of the regular file `from` to `to` (created or truncated; a symbolic
// link at `to` is not followed) and returns the SHA-256 of the bytes written, so the caller can check exactly what
// was installed however the source changed since it was checked. The source is opened non-blocking, so a FIFO in
// its place fails instead of hanging. Errors are those of copy_regular_file
// ("not a regular file" among them), without context.
Result<std::string> copy_file_hashed(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm
