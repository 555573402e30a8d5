#include "detection/intel/bloom_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/backend.hpp"
#include "qm/base/console.hpp"
#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/process.hpp"
#include "qm/sys/sha256.hpp"
#include "qm/trust/builtin_key.hpp"
#include "qm/trust/manifest.hpp"

namespace qm {

namespace {

constexpr std::string_view kBloomManifestEndpoint = "/api/agent/intel/bloom/manifest?deviceId=";

const json::Reader<BloomManifestResponse>& bloom_response_reader() {
  static const json::Reader<BloomManifestResponse> reader =
      json::Record<BloomManifestResponse>("BloomManifestResponse")
          .required("available", &BloomManifestResponse::available)
          .optional("manifest", &BloomManifestResponse::manifest)
          .reader();
  return reader;
}

// The bit set must have the length its manifest declares and the length its filter needs: a mismatch is refused
// before anything is downloaded, and the download is read no further than that.
Status check_declared_size(const BloomManifestSigned& m) {
  const std::uint64_t want = bloom_bitset_len(m.m_bits);
  if (m.size != want) {
    return fail(
        fmt::format("bloom manifest refused: size {} does not fit m_bits={} ({} bytes)", m.size, m.m_bits, want));
  }
  return {};
}

}  // namespace

std::string bloom_manifest_url(std::string_view api_base_url, std::string_view device_id) {
  return backend_url(api_base_url, kBloomManifestEndpoint) + percent_encode(device_id);
}

Status verify_signed_json(const BloomManifestSigned& manifest, std::string_view public_key_pem) {
  return verify_signed_text(manifest.signature, public_key_pem, kBloomManifestSignatureTexts,
                            [&] { return bloom_manifest_signed_text(manifest); });
}

Status verify_signed_json(const BloomManifestSigned& manifest) {
  return verify_signed_json(manifest, kBuiltinPublicKeyPem);
}

Status ensure_https(std::string_view address) {
  QM_TRY_ASSIGN(std::string scheme, url_scheme(address));
  if (scheme != "https") return fail("bloom url must be https");
  return {};
}

Result<Download> download_bytes(const HttpClient& client, std::string_view address, std::uint64_t max_bytes) {
  const std::string shown = redact_url(address);
  HttpRequest request = HttpRequest::get(std::string(address));
  // Only the kept bytes need memory: the rest of a longer body is counted, bounded by the client's time-out.
  request.max_body = std::numeric_limits<std::uint64_t>::max();
  QM_TRY_ASSIGN_CTX(HttpResponse response, client.send(request), "GET " + shown);
  if (!response.is_success()) {
    return fail(fmt::format("download failed {} for {}", response.status_text(), shown));
  }
  const auto keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
  bool more = false;
  Download out;
  QM_TRY_ASSIGN(out.bytes, response.bytes_prefix(keep, more));
  out.length = out.bytes.size();
  if (more) {
    QM_TRY_ASSIGN(std::uint64_t rest, response.discard_rest());
    out.length += rest;
  }
  return out;
}

namespace intel_bloom {

Status atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail("no parent dir");
  (void)create_dir_all(parent);
  AtomicWriteOptions options;
  options.temp_name = TempName::ReplaceExtension;
  options.keep_mode = false;
  options.add_context = false;
  if (write_file_atomic(path, bytes, options)) return {};
  // A target in the way of the rename (an empty directory, say) is removed and the write done once more.
  options.remove_target_first = true;
  return write_file_atomic(path, bytes, options);
}

}  // namespace intel_bloom

Result<std::optional<std::filesystem::path>> fetch_and_store_bloom(const HttpClient& client, const Config& config,
                                                                   const std::filesystem::path& intel_dir,
                                                                   std::string_view public_key_pem) {
  using Stored = std::optional<std::filesystem::path>;
  const std::string url = bloom_manifest_url(config.api_base_url, config.device_id);
  QM_TRY_ASSIGN_CTX(HttpResponse response, client.get(url, {{"X-Agent-Key", config.agent_key}}),
                    "GET bloom manifest " + redact_url(url));
  if (!response.is_success()) {
    return fail(fmt::format("bloom manifest request failed: {} {}", response.status_text(),
                            shown_body(response, {config.agent_key})));
  }
  Result<BloomManifestResponse> reply = BloomManifestResponse{};
  {
    // The body is dropped once read into the record, before the signature check makes its text.
    QM_TRY_ASSIGN_CTX(const std::string body, response.bytes(), "parse bloom manifest json");
    reply = read_json<BloomManifestResponse>(body, bloom_response_reader());
  }
  if (!reply) {
    return fail(
        Error(shown_backend_text(reply.error().message(), {config.agent_key})).context("parse bloom manifest json"));
  }
  if (!reply->available) return Stored{};
  if (!reply->manifest) return fail("available=true but manifest is null");
  const BloomManifestSigned& manifest = *reply->manifest;

  // The body is gone; its pages go back to the system before the signature check makes its text, which would
  // otherwise come on top of them.
  release_free_memory();
  QM_TRY_CTX(verify_signed_json(manifest, public_key_pem), "verify bloom manifest signature");
  // Signed or not, the version names a file and the parameters must make a usable filter.
  QM_TRY(check_bloom_manifest(manifest));
  QM_TRY_CTX(create_dir_all(intel_dir), "create bloom dir " + intel_dir.string());

  const std::filesystem::path bits_path = intel_dir / bloom_bitset_file_name(manifest.version);
  std::error_code ec;
  if (std::filesystem::exists(bits_path, ec)) return Stored{bits_path};

  QM_TRY(ensure_https(manifest.url));
  // A declared size of 0 is left to the download: an empty body is its own failure, any other a size mismatch.
  if (manifest.size != 0) QM_TRY(check_declared_size(manifest));
  QM_TRY_ASSIGN(Download download, download_bytes(client, manifest.url, manifest.size));
  if (download.length == 0) return fail("bloom download returned empty");
  if (download.length != manifest.size) {
    return fail(fmt::format("bloom size mismatch: got {}, want {}", download.length, manifest.size));
  }
  const std::string& bits = download.bytes;
  const std::string computed = sha256_hex(bits);
  const std::string expected = ascii_lower(trim_unicode_whitespace(manifest.sha256));
  if (computed != expected) {
    return fail(fmt::format("bloom sha256 mismatch: got {}, want {}", computed,
                            escape_for_log(shown_backend_text(expected, {config.agent_key}))));
  }
  QM_TRY(intel_bloom::atomic_write(bits_path, bits));
  QM_TRY(intel_bloom::atomic_write(intel_dir / kBloomManifestFileName, render_bloom_manifest(manifest)));
  return Stored{bits_path};
}

Result<std::optional<std::filesystem::path>> fetch_and_store_bloom(const HttpClient& client, const Config& config,
                                                                   const std::filesystem::path& intel_dir) {
  return fetch_and_store_bloom(client, config, intel_dir, kBuiltinPublicKeyPem);
}

void reload_bloom_after_refresh(const std::filesystem::path& intel_dir, RwLocked<std::optional<LocalBloom>>& bloom) {
  Result<std::optional<LocalBloom>> loaded = LocalBloom::load_from_dir(intel_dir);
  if (!loaded) {
    err_line(Severity::failure, "Bloom load failed: " + escape_for_log(loaded.error().message()));
    return;
  }
  if (!*loaded) return;
  bloom.write([&](std::optional<LocalBloom>& held) { held = std::move(*loaded); });
  out_line("Reloaded local bloom after refresh");
}

void refresh_bloom(const HttpClient& client, const Config& config, const std::filesystem::path& intel_dir,
                   RwLocked<std::optional<LocalBloom>>& bloom) {
  // The refresh's own result is not reported: the reload says what is in force.
  (void)fetch_and_store_bloom(client, config, intel_dir);
  reload_bloom_after_refresh(intel_dir, bloom);
}

}  // namespace qm

namespace qm::json {

Reader<BloomManifestResponse> ReaderFor<BloomManifestResponse>::get() { return qm::bloom_response_reader(); }

}  // namespace qm::json
