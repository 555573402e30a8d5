#include "qm/sys/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "qm/sys/files.hpp"

namespace qm {

namespace {

// Read size of the file hash. Each read is a kernel entry: 1 MiB pieces take 1,024 of them per GiB where 8 KiB
// pieces took 131,072, which is what kept the hash below the digest's own speed (bench/hash_bench.cpp).
constexpr size_t kFileReadBlock = size_t{1} << 20;

// The read buffer of the calling thread: made on its first file hash and freed when the thread ends, so memory
// grows by one buffer per thread that hashes (not per call, not per thread that never hashes). Left uninitialised:
// only the pages a read fills become resident, so a small file costs a page or two of it.
char* file_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kFileReadBlock);
  return buffer.get();
}

}  // namespace

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void append_hex_lower(std::string& out, std::string_view bytes) {
  // Both digits of every byte value, so each byte is one look-up and one two-byte copy.
  static constexpr std::array<char, 512> kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 0x0f];
    }
    return pairs;
  }();
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* to = out.data() + at;
  for (unsigned char c : bytes) {
    std::memcpy(to, &kPairs[2 * std::size_t{c}], 2);
    to += 2;
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<std::string> compute_file_sha256_checked(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only regular files are read after fstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail_last_os();
  return sha256_of_fd(fd.get(), max_bytes);
}

Result<std::string> sha256_of_fd(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_last_os();
  if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [max_bytes] { return fail(fmt::format("file larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  char* const buf = file_read_buffer();
  Sha256 h;
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, kFileReadBlock);
    if (n < 0) return fail_last_os();  // EINTR included: the hash is abandoned, not retried
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return too_large();
    h.update(buf, static_cast<size_t>(n));
  }
  return h.finish_hex();
}

std::optional<std::string> compute_file_sha256(const std::string& path, std::uint64_t max_bytes) {
  auto r = compute_file_sha256_checked(path, max_bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<std::string> copy_file_hashed(const std::filesystem::path& from, const std::filesystem::path& to) {
  Sha256 hasher;
  CopyOptions options;
  options.on_chunk = [&hasher](std::string_view chunk) { hasher.update(chunk); };
  QM_TRY(copy_regular_file(from, to, options));
  return hasher.finish_hex();
}

}  // namespace qm
