/*
 * Checks a package against a minisign signature with OpenSSL's Ed25519. The configured key is
 * parsed first into an id and 32 key bytes, and the signature is then taken apart line by line and
 * matched to that key. Both inputs may come as minisign text or as Base64 of that text, and one
 * helper brings them to the same form. Verification checks the package signature first and the
 * signature over the trusted comment second, and any failure returns a message.
 */
#include "app/update_signature.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

namespace vlm::app {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix, because what follows it must be exactly the bytes that
// were signed.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Two algorithm letters, an eight-byte key id and the 64-byte signature make 74 bytes. The key
// line has the same start and 32 key bytes, which makes 42.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t key_line_bytes = 2 + 8 + 32;

using Bytes = std::vector<std::uint8_t>;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign lands here too, so "=" is refused anywhere but at the end.
  return -1;
}

// Standard padded Base64, nothing else accepted.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') {
    ++padding;
    // The length is a non-zero multiple of four by now, so the second character from the end
    // exists.
    if (text[text.size() - 2] == '=') ++padding;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    if (i >= text.size() - padding) {
      if (text[i] != '=') return std::nullopt;
    } else {
      value = base64_value(text[i]);
      if (value < 0) return std::nullopt;
    }
    // Padding enters as zero bits so that the last group is also complete: "QQ==" collects
    // 0x410000, which gives the bytes 0x41, 0 and 0, and the resize below drops the last two.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(buffer >> 16));
      out.push_back(static_cast<std::uint8_t>(buffer >> 8));
      out.push_back(static_cast<std::uint8_t>(buffer));
      buffer = 0;
    }
  }
  out.resize(out.size() - padding);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// A final line break adds no empty line, but blank lines in between are kept, so line positions
// stay meaningful. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The text of a minisign file given as itself or as the Base64 of it.
std::optional<std::string> file_text(std::string_view given) {
  given = trim_line(given);
  if (given.starts_with(untrusted_prefix)) return std::string(given);
  const auto decoded = base64_decode(given);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  // A bare key line is valid Base64 too but does not decode to a comment, so it gives no text here
  // and parse_minisign_public_key tries it as a key line.
  if (!text.starts_with(untrusted_prefix)) return std::nullopt;
  return text;
}

// These deleters let the unique_ptr holders free the OpenSSL objects on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// `signature` must point to 64 readable bytes. A failure to create the key or the context counts
// as not verified.
bool ed25519_verifies(const MinisignPublicKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                      std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // No digest is named because Ed25519 does its own hashing. It also needs the message in one
  // call, not in pieces.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match: OpenSSL reports a mismatch and an internal error with other values, and
  // a negative one would count as true if tested as a bool.
  return EVP_DigestVerify(context.get(), signature, 64, message, length) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view configured) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected("The update public key is not valid: " + std::string(why) + ".");
  };
  std::optional<Bytes> key_line;
  if (const auto text = file_text(configured)) {
    for (const auto line : lines_of(*text)) {
      const auto trimmed = trim_line(line);
      // The first line that is neither blank nor a comment is taken as the key line, and nothing
      // after it is read. If there is none, `key_line` stays empty and is reported below.
      if (trimmed.empty() || trimmed.starts_with(untrusted_prefix)) continue;
      key_line = base64_decode(trimmed);
      break;
    }
  } else {
    key_line = base64_decode(trim_line(configured));
  }
  if (!key_line) return invalid("it is not a minisign public key");
  if (key_line->size() != key_line_bytes) return invalid("its key line has the wrong length");
  // The key carries "Ed" for both signature forms; only the signature line distinguishes the
  // prehashed one.
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return invalid("it is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 const MinisignPublicKey& key) {
  const auto unreadable = [](std::string_view why) {
    return std::unexpected("The update signature could not be read: " + std::string(why) + ".");
  };
  // `lines` and the trusted comment are views into this string, so it has to live until the last
  // check.
  const auto text = file_text(signature);
  if (!text) return unreadable("it is not a minisign signature");
  const auto lines = lines_of(*text);
  if (lines.size() < 4) return unreadable("it has fewer than four lines");
  const auto signature_line = base64_decode(trim_line(lines[1]));
  if (!signature_line || signature_line->size() != signature_line_bytes) {
    return unreadable("its signature line is malformed");
  }
  std::string_view trusted_line = lines[2];
  // Only the carriage return is removed. Trimming blanks as on the other lines could change the
  // signed bytes and make a genuine comment fail.
  if (trusted_line.ends_with('\r')) trusted_line.remove_suffix(1);
  if (!trusted_line.starts_with(trusted_prefix)) return unreadable("its trusted comment is missing");
  const auto trusted_comment = trusted_line.substr(trusted_prefix.size());
  const auto global_signature = base64_decode(trim_line(lines[3]));
  if (!global_signature || global_signature->size() != 64) return unreadable("its global signature is malformed");

  const std::uint8_t first = (*signature_line)[0];
  const std::uint8_t second = (*signature_line)[1];
  // The case of the second letter decides what was signed: "ED" means the 64-byte digest, "Ed" the
  // package itself.
  const bool prehashed = first == 'E' && second == 'D';
  if (!prehashed && !(first == 'E' && second == 'd')) return unreadable("it uses an unknown algorithm");
  // Comparing the ids first gives a wrong key its own message. The id proves nothing by itself, so
  // the signature checks still follow.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature_line->begin() + 2)) {
    return std::unexpected(std::string("The update package was signed with a different key than the update key."));
  }

  const std::uint8_t* package_signature = signature_line->data() + 10;
  bool verified = false;
  if (prehashed) {
    const auto digest = blake2b_512(data);
    if (!digest)
      return std::unexpected(std::string("The update signature could not be checked: BLAKE2b-512 is unavailable."));
    verified = ed25519_verifies(key, package_signature, digest->data(), digest->size());
  } else {
    verified =
        ed25519_verifies(key, package_signature, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!verified) return std::unexpected(std::string("The update package's signature is not valid."));

  // The global signature binds the trusted comment to the package signature.
  Bytes signed_comment(package_signature, package_signature + 64);
  // The signed message is the 64 signature bytes followed directly by the comment without its
  // prefix or line end, so a 20-byte comment makes 84 bytes. A comment taken from another
  // package's signature does not verify.
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (!ed25519_verifies(key, global_signature->data(), signed_comment.data(), signed_comment.size())) {
    return std::unexpected(std::string("The update signature's trusted comment is not valid."));
  }
  return {};
}

}  // namespace vlm::app
