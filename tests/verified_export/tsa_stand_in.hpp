#pragma once
// A time-stamping authority for tests: a CA and a TSA certificate (EC P-256, the TSA's with the
// critical extended key usage timeStamping) made at test time, and `openssl ts -reply` signing
// queries with them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::exporting::testing {

class TsaStandIn {
 public:
  // Makes the keys and certificates in `folder`; throws when openssl fails.
  explicit TsaStandIn(std::filesystem::path folder);

  const std::filesystem::path& ca_certificate() const { return ca_crt_; }

  // The DER TimeStampResp granting the DER query; none when openssl refuses it.
  std::optional<std::string> reply(std::string_view query) const;
  // A granted reply for a SHA-256 query of other bytes.
  std::string reply_for_other_data() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_crt_;
};

// A well-formed TimeStampResp whose status is "rejection" and carries no token (16 bytes).
std::string rejection_reply();

}  // namespace vlm::exporting::testing
