#pragma once
// create_verified_export: the package, an RFC 3161 time stamp of its manifest when the authority
// grants one, the certificate, the guide and the ZIP at the destination.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "util/json.hpp"
#include "verified_export/verified_package.hpp"

namespace vlm::exporting {

inline constexpr std::chrono::milliseconds timestamp_time_limit{20'000};

struct TimestampAuthority {
  std::string url;  // where the query is POSTed
  std::chrono::milliseconds time_limit = timestamp_time_limit;
};

// The 59-byte DER TimeStampReq for a SHA-256 digest: version 1, the imprint, certReq true; no
// policy, nonce or extensions.
std::array<std::uint8_t, 59> build_timestamp_request(const std::array<std::uint8_t, 32>& digest);

// True when the body is a DER TimeStampResp whose status is granted (or granted with
// modifications), whose token's signature verifies with the one signer certificate it carries, and
// whose imprint is the SHA-256 `digest`.
bool timestamp_reply_grants(std::string_view body, const std::array<std::uint8_t, 32>& digest);

// One POST to the authority; the reply's body as received when it is a 2xx whose token covers
// `digest`, else none. Never fails otherwise.
std::optional<std::string> request_timestamp(const TimestampAuthority& authority,
                                             const std::array<std::uint8_t, 32>& digest);

struct VerifiedExportResult {
  std::string path;
  std::uint64_t message_count = 0;
  std::uint64_t conversation_count = 0;
  std::string manifest_sha256;
  bool timestamped = false;
};
void to_json(Json& json, const VerifiedExportResult& result);

struct VerifiedExportOptions {
  TimestampAuthority authority;
  PackageOptions package;
};

// On failure no staging folder and no partial ZIP is left, and an earlier file at dest survives.
std::expected<VerifiedExportResult, std::string> create_verified_export(const host::AppHandle& app, std::string_view id,
                                                                        std::optional<std::int64_t> chat_id,
                                                                        const std::optional<std::string>& label,
                                                                        std::string_view dest,
                                                                        const VerifiedExportOptions& options);

}  // namespace vlm::exporting
