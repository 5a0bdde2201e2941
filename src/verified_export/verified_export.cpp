/*
 * Runs a whole verified export and asks a time stamp authority to attest its manifest.
 * create_verified_export drives it: build the staged package, send the manifest's digest, store a
 * granted reply beside the manifest, finish the ZIP, remove the staging folder. The stamp is
 * optional, so request_timestamp answers with none on a failed or rejected request and the export
 * goes on without it. The stamp must be settled before the finish, because the certificate and the
 * guide word themselves by that flag and the packer takes whatever the folder then holds.
 */
#include "verified_export/verified_export.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/folders.hpp"
#include "util/http.hpp"
#include "verified_export/verified_finish.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

// Handed to http_fetch as the limit for the authority's reply: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t max_reply_bytes = 1 << 20;

// Lets a unique_ptr own the decoded response, so each early return in timestamp_reply_grants frees
// it.
struct ResponseDeleter {
  void operator()(TS_RESP* response) const { TS_RESP_free(response); }
};

// The token's signature, checked with the one signer certificate it carries. Whether that
// certificate deserves trust is the reader's question (the guide shows how to ask it); a reply
// whose own signature fails is no time stamp at all.
bool token_signed_by_its_certificate(PKCS7* token) {
  if (PKCS7_type_is_signed(token) == 0) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return false;
  // The null arguments leave PKCS7_verify with the certificates and the content inside the token;
  // PKCS7_NOVERIFY skips the certificate chain but still checks the signature.
  const bool verified = PKCS7_verify(token, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) == 1;
  // A failed check leaves its reasons on the thread's error queue; nobody reads them.
  ERR_clear_error();
  return verified;
}

void remove_tree(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

std::array<std::uint8_t, 59> build_timestamp_request(const std::array<std::uint8_t, 32>& digest) {
  std::array<std::uint8_t, 59> request = {
      0x30, 0x39,                                                                    // TimeStampReq
      0x02, 0x01, 0x01,                                                              // version 1
      0x30, 0x31,                                                                    // messageImprint
      0x30, 0x0D,                                                                    // hashAlgorithm
      0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,  // SHA-256, NULL
      0x04, 0x20,                                                                    // hashedMessage
  };
  // 24 bytes stand before the hash: 2 + 3 + 2 + 2 + 13 + 2. The digest fills 24 to 55 and certReq
  // 56 to 58, so 57 bytes (0x39) follow the outer two-byte header.
  std::ranges::copy(digest, request.begin() + 24);
  // Asks for the signer's certificate inside the token; token_signed_by_its_certificate has no
  // other place to find it.
  request[56] = 0x01;  // certReq TRUE
  request[57] = 0x01;
  request[58] = 0xFF;
  return request;
}

bool timestamp_reply_grants(std::string_view body, const std::array<std::uint8_t, 32>& digest) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(body.data());
  // Decoding advances the pointer it is given, hence the separate cursor. The token, info and
  // imprint read below belong to this response and are not freed on their own.
  std::unique_ptr<TS_RESP, ResponseDeleter> response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(body.size())));
  if (!response) return false;
  const TS_STATUS_INFO* status = TS_RESP_get_status_info(response.get());
  const long granted = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
  if (granted != TS_STATUS_GRANTED && granted != TS_STATUS_GRANTED_WITH_MODS) return false;
  PKCS7* token = TS_RESP_get_token(response.get());
  if (token == nullptr || !token_signed_by_its_certificate(token)) return false;
  TS_TST_INFO* info = TS_RESP_get_tst_info(response.get());
  if (info == nullptr) return false;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  // The algorithm is checked besides the bytes, since a different 32-byte hash would pass the
  // length test.
  if (oid == nullptr || OBJ_obj2nid(oid) != NID_sha256) return false;
  const ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  // The length is compared first, so memcmp reads 32 bytes on both sides.
  return hashed != nullptr && ASN1_STRING_length(hashed) == static_cast<int>(digest.size()) &&
         std::memcmp(ASN1_STRING_get0_data(hashed), digest.data(), digest.size()) == 0;
}

std::optional<std::string> request_timestamp(const TimestampAuthority& authority,
                                             const std::array<std::uint8_t, 32>& digest) {
  const auto query = build_timestamp_request(digest);
  util::HttpRequest request;
  request.method = "POST";
  request.url = authority.url;
  request.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  request.body.assign(reinterpret_cast<const char*>(query.data()), query.size());
  request.total_timeout = authority.time_limit;
  // A redirect is not followed, so the digest goes to the configured URL alone.
  request.redirects = util::Redirects::refuse;
  auto response = util::http_fetch(request, max_reply_bytes);
  if (!response || response->head.status < 200 || response->head.status > 299) return std::nullopt;
  const std::string& body = response->body;
  // A DER sequence opens with 0x30, so a body such as an HTML error page is dropped before any
  // decoding.
  if (body.size() < 8 || static_cast<unsigned char>(body.front()) != 0x30) return std::nullopt;
  // A rejection is a well-formed reply too: only a token for this manifest is a time stamp.
  if (!timestamp_reply_grants(body, digest)) return std::nullopt;
  return body;
}

void to_json(Json& json, const VerifiedExportResult& result) {
  json = Json{{"path", result.path},
              {"message_count", result.message_count},
              {"conversation_count", result.conversation_count},
              {"manifest_sha256", result.manifest_sha256},
              {"timestamped", result.timestamped}};
}

std::expected<VerifiedExportResult, std::string> create_verified_export(const host::AppHandle& app, std::string_view id,
                                                                        std::optional<std::int64_t> chat_id,
                                                                        const std::optional<std::string>& label,
                                                                        std::string_view dest,
                                                                        const VerifiedExportOptions& options) {
  // A failed build has already removed its staging folder; after a successful one the folder
  // belongs to this function.
  auto package = build_verified_package(app, id, chat_id, label, options.package);
  if (!package) return std::unexpected(package.error());

  bool timestamped = false;
  if (auto reply = request_timestamp(options.authority, package->manifest_digest)) {
    const fs::path target = package->staging_dir / "manifest.json.tsr";
    // The flag follows the write, not the reply: a stamp that could not be stored is not announced
    // in the certificate.
    timestamped = write_package_file(target, *reply).has_value();
  }

  const std::int64_t now_ms = options.package.now_ms ? options.package.now_ms() : system_now_ms();
  // Rounds down to whole seconds also before 1970, where plain division would round towards zero:
  // -1 ms gives -1000 / 1000 = -1, not 0.
  const auto now = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  auto finished = finish_verified_package(*package, timestamped, fs::path(std::string(dest)), now);
  // Success or not, the staging folder holds decrypted messages: it never outlives the command.
  remove_tree(package->staging_dir);
  if (!finished) return std::unexpected(finished.error());
  return VerifiedExportResult{std::string(dest), package->message_count, package->conversation_count,
                              package->manifest_sha256, timestamped};
}

}  // namespace vlm::exporting
