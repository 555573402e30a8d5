// The bloom refresh: the backend's signed manifest of the published filter, its signature check with the built-in
// key, the download of the bit set with its length and SHA-256 checked, the two files stored by atomic
// replacement in the `intel` folder, and the reload of the held filter afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_config.hpp"
#include "detection/intel/local_bloom.hpp"
#include "qm/base/error.hpp"
#include "qm/net/http.hpp"

namespace qm {

// The backend's reply to the manifest request.
struct BloomManifestResponse {
  bool available = false;
  std::optional<BloomManifestSigned> manifest;  // missing and null both mean none

  bool operator==(const BloomManifestResponse&) const = default;
};

// `api_base_url` without its trailing '/' characters, "/api/agent/intel/bloom/manifest?deviceId=" and the
// device id percent-encoded (A-Z a-z 0-9 - . _ ~ kept, every other byte %XX in upper-case hex).
std::string bloom_manifest_url(std::string_view api_base_url, std::string_view device_id);

// Verifies the manifest's Ed25519 signature over the canonical JSON of its ten other members. Errors, first
// failing step wins: "signed json not an object", "missing signature", "decode signature base64",
// "invalid ed25519 signature length", "parse pubkey pem" (over which key-reading step failed),
// "signature verification failed". The one-argument form uses the built-in key.
Status verify_signed_json(const BloomManifestSigned& manifest, std::string_view public_key_pem);
Status verify_signed_json(const BloomManifestSigned& manifest);

// Fails with the URL parser's error for an address that is not an absolute URL, or "bloom url must be https".
Status ensure_https(std::string_view address);

// A downloaded body: its first bytes (at most the bound asked for) and the length of the whole body.
struct Download {
  std::string bytes;
  std::uint64_t length = 0;
};

// GET without headers of its own; the body is kept no further than `max_bytes`, and the rest of a longer body is
// read without being kept, only to count it. Errors: "GET {address}" over the client's error, "download failed
// {status} for {address}", the client's read error.
Result<Download> download_bytes(const HttpClient& client, std::string_view address, std::uint64_t max_bytes);

namespace intel_bloom {

// Replaces `path` with `bytes` through the temporary sibling with the last extension replaced by "tmp"
// (malhashes.manifest.tmp, malhashes-7.tmp); the parent is created when missing. A failed write is tried once more
// with the file at the target removed just before the rename; a failure leaves no temporary file. Errors: "no
// parent dir", or the operating system's.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace intel_bloom

// The refresh: nothing when no filter is published; the bit-set path of the published version when it is on disk
// already (nothing downloaded or written) or was just stored (bit set first, manifest second). The manifest's
// signature (built-in key), its `version` (one plain file name), `m_bits` and `k_hashes` (not 0) are checked
// before anything is downloaded; the bit set must be exactly `size` bytes, with the manifest's SHA-256 and the
// length that `m_bits` gives. Every failure leaves the stored files as they were; its outermost text names the
// failed step ("GET bloom manifest {url}", "bloom manifest request failed: {status} {body}", "parse bloom
// manifest json", "available=true but manifest is null", "verify bloom manifest signature", "create bloom dir
// {dir}", "bloom url must be https", "bloom download returned empty", "bloom size mismatch: got {n}, want {size}",
// "bloom sha256 mismatch: got {computed}, want {expected}", ...). Backend texts are masked and cut. Blocking.
Result<std::optional<std::filesystem::path>> fetch_and_store_bloom(const HttpClient& client, const Config& config,
                                                                   const std::filesystem::path& intel_dir);
// The same with a given verification key (tests).
Result<std::optional<std::filesystem::path>> fetch_and_store_bloom(const HttpClient& client, const Config& config,
                                                                   const std::filesystem::path& intel_dir,
                                                                   std::string_view public_key_pem);

// The reload after a refresh attempt: a filter that loads from `intel_dir` replaces the held one ("Reloaded local
// bloom after refresh" on standard output); nothing loaded leaves the holder as it is; a load error prints "Bloom
// load failed: {message}" on standard error and keeps the held filter.
void reload_bloom_after_refresh(const std::filesystem::path& intel_dir, RwLocked<std::optional<LocalBloom>>& bloom);

// What the agent loop runs on a pass with a due update check: the refresh, its result dropped, then the reload.
void refresh_bloom(const HttpClient& client, const Config& config, const std::filesystem::path& intel_dir,
                   RwLocked<std::optional<LocalBloom>>& bloom);

}  // namespace qm

// Reader: "available" required, "manifest" optional (null allowed, read as a BloomManifestSigned), unknown keys
// skipped, a repeated key "duplicate field"; the array form holds the two values; errors name
// "struct BloomManifestResponse".
template <>
struct qm::json::ReaderFor<qm::BloomManifestResponse> {
  static Reader<qm::BloomManifestResponse> get();
};
