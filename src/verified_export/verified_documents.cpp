/*
 * Turns an export's data into its two JSON documents, the conversations and the manifest, and
 * computes the digests and display texts that go with them. The serializers build the JSON from
 * small helpers inside pretty, which turns exceptions into error values; both use the same source
 * and scope helpers, so those sections have the same shape in each. They copy digests as given, so
 * content_root_digest and checksums_baseline_digest have to run before the manifest is serialized.
 * The remaining functions choose titles, file extensions and size texts by falling back from the
 * best information to the plainest.
 */
#include "verified_export/verified_documents.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/contained_files.hpp"

#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace vlm::exporting {

namespace {

Json source_json(const ExportSource& source) {
  return Json{{"device_udid", source.device_udid},          {"device_name", source.device_name},
              {"product_type", source.product_type},        {"product_version", source.product_version},
              {"backup_kind", source.backup_kind},          {"archive_id", source.archive_id},
              {"encrypted_source", source.encrypted_source}};
}

Json scope_json(const ExportScope& scope) {
  return Json{{"kind", scope.kind},
              {"conversation", scope.conversation},
              {"conversation_count", scope.conversation_count},
              {"message_count", scope.message_count},
              {"includes_deleted", scope.includes_deleted},
              {"first_date_ms", scope.first_date_ms},
              {"last_date_ms", scope.last_date_ms}};
}

Json attachment_json(const ExportedAttachment& attachment) {
  return Json{{"filename", attachment.filename},
              {"mime_type", attachment.mime_type},
              {"exported_path", attachment.exported_path},
              {"sha256", attachment.sha256},
              {"bytes", attachment.bytes}};
}

Json message_json(const ExportedMessage& message) {
  Json attachments = Json::array();
  for (const auto& attachment : message.attachments) attachments.push_back(attachment_json(attachment));
  return Json{{"id", message.id},
              {"guid", message.guid},
              {"date_ms", message.date_ms},
              {"date_utc", message.date_utc},
              {"is_from_me", message.is_from_me},
              {"sender", message.sender},
              {"text", message.text},
              {"was_edited", message.was_edited},
              {"was_removed", message.was_removed},
              {"is_deleted", message.is_deleted},
              {"attachments", std::move(attachments)}};
}

Json conversation_json(const ExportedConversation& conversation) {
  Json messages = Json::array();
  for (const auto& message : conversation.messages) messages.push_back(message_json(message));
  // The count is taken from the list itself, so it agrees with the messages written beside it.
  return Json{{"chat_id", conversation.chat_id},
              {"guid", conversation.guid},
              {"display_name", conversation.display_name},
              {"is_group", conversation.is_group},
              {"participants", conversation.participants},
              {"message_count", static_cast<std::uint64_t>(conversation.messages.size())},
              {"messages", std::move(messages)}};
}

// The JSON library reports failures (such as a text it cannot encode) by throwing.
template <typename Build>
std::expected<std::string, std::string> pretty(Build build) {
  // The document is built inside the try as well as encoded, so an exception from either step
  // becomes the error text.
  try {
    return util::to_pretty_json(build());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Several types may share an extension. The array's length must match its rows: a larger one would
// leave empty pairs at the end, which an empty MIME type would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> extension_table = {{
    {"image/jpeg", "jpg"},  {"image/png", "png"},       {"image/gif", "gif"},   {"image/heic", "heic"},
    {"image/heif", "heif"}, {"image/webp", "webp"},     {"image/tiff", "tiff"}, {"video/mp4", "mp4"},
    {"video/mpeg", "mp4"},  {"video/quicktime", "mov"}, {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},
    {"audio/mpeg", "mp3"},  {"audio/amr", "amr"},       {"audio/caf", "caf"},   {"audio/x-caf", "caf"},
    {"text/vcard", "vcf"},  {"text/x-vcard", "vcf"},    {"text/plain", "txt"},  {"application/pdf", "pdf"},
}};

// Written out by ranges so that the locale plays no part and bytes of non-ASCII characters are
// refused.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

ExportApp app_info() { return ExportApp{"Velmarinth", "1.1.0"}; }

std::expected<std::string, std::string> serialize_conversation_export(const ConversationExport& document) {
  return pretty([&] {
    Json conversations = Json::array();
    for (const auto& conversation : document.conversations) conversations.push_back(conversation_json(conversation));
    return Json{{"format", verified_export_format},
                {"exported_at", document.exported_at},
                {"source", source_json(document.source)},
                {"scope", scope_json(document.scope)},
                {"conversations", std::move(conversations)}};
  });
}

// Computes nothing itself: the artifacts appear in the vector's order and the root digest is
// copied. To list them in the order the root covers, content_root_digest must have sorted this
// same vector first.
std::expected<std::string, std::string> serialize_export_manifest(const ExportManifest& document) {
  return pretty([&] {
    Json artifacts = Json::array();
    for (const auto& artifact : document.artifacts) {
      artifacts.push_back(Json{{"path", artifact.path}, {"bytes", artifact.bytes}, {"sha256", artifact.sha256}});
    }
    // An absent baseline is recorded openly through baseline_present, so a reader can tell it from
    // a digest that was left out.
    const auto& baseline = document.source_integrity.archive_checksums_sha256;
    return Json{{"format", verified_export_format},
                {"app", Json{{"name", document.app.name}, {"version", document.app.version}}},
                {"exported_at", document.exported_at},
                {"source", source_json(document.source)},
                {"scope", scope_json(document.scope)},
                {"artifacts", std::move(artifacts)},
                {"source_integrity", Json{{"checksums_algo", "sha256"},
                                          {"baseline_present", baseline.has_value()},
                                          {"archive_checksums_sha256", baseline}}},
                {"content_root_sha256", document.content_root_sha256}};
  });
}

// Keeps the order it is given; content_root_digest depends on that and sorts beforehand.
std::vector<std::string> artifact_digest_lines(const std::vector<Artifact>& artifacts) {
  std::vector<std::string> lines;
  lines.reserve(artifacts.size());
  for (const auto& artifact : artifacts) lines.push_back(artifact.path + ":" + artifact.sha256);
  return lines;
}

// Sorts the caller's vector in place by path, so the digest does not depend on the order in which
// artifacts were added. The hashed text joins the lines with a newline between them and none at
// the end: "a:H1", newline, "b:H2". In byte order "B" comes before "a". No artifacts gives the
// digest of the empty text. Changing any of this changes the digest of every export.
std::string content_root_digest(std::vector<Artifact>& artifacts) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(artifacts.begin(), artifacts.end(),
                   [](const Artifact& a, const Artifact& b) { return a.path < b.path; });
  std::string joined;
  for (const auto& line : artifact_digest_lines(artifacts)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return util::sha256_hex(joined);
}

std::expected<std::optional<std::string>, std::string> checksums_baseline_digest(
    const std::filesystem::path& archive_dir) {
  // Opened as the archive build opens what it copies: another user who can write a shared location
  // could put a pipe there (the export would wait on it for ever) or a link to any file (the
  // certificate would record that file's digest).
  const std::filesystem::path path = archive_dir / "checksums.json";
  // There are three outcomes: a digest, no baseline, or an error. A link, something other than a
  // regular file or a path outside the archive is an error that the caller sees; other failures to
  // open or read count as having no baseline.
  auto opened = platform::open_contained_file(archive_dir, path);
  if (!opened) {
    switch (opened.error().kind) {
      case platform::ContainedFailure::link:
      case platform::ContainedFailure::not_regular:
      case platform::ContainedFailure::outside:
        return std::unexpected(opened.error().text);
      default:
        return std::nullopt;
    }
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return std::nullopt;
  // A second hard link looks like any regular file by its path, so the link count is asked of the
  // open descriptor.
  if (info.st_nlink != 1) {
    return std::unexpected(
        fmt::format("Refusing {}: it has more than one link, so it may be another user's file", path.string()));
  }
  // Hashes the descriptor that was just checked; opening the path again could reach a different
  // file.
  auto digest = util::sha256_descriptor_hex(opened->get(), path);
  if (!digest) return std::nullopt;
  return std::optional<std::string>(std::move(*digest));
}

// Takes the first that has something to show: a display name that is not empty, the participants
// joined by ", ", or the guid.
std::string chat_title(const messages::ConversationSummary& conversation) {
  if (conversation.display_name && !conversation.display_name->empty()) return *conversation.display_name;
  if (!conversation.participants.empty()) return fmt::format("{}", fmt::join(conversation.participants, ", "));
  return conversation.guid;
}

// A whole backup is described by its count alone, with title and label ignored. Otherwise a label
// " Family " with the title "Anna" gives "Family (Anna)", a label equal to the title is shown
// once, and the udid stands in when both are empty. A label of blanks counts as none.
std::string scope_description(bool whole_backup, std::uint64_t conversation_count, std::string_view title,
                              const std::optional<std::string>& label, std::string_view udid) {
  if (whole_backup) return fmt::format("{} conversations", conversation_count);
  const std::string_view trimmed = label ? util::trim(*label) : std::string_view();
  if (!trimmed.empty() && !title.empty() && trimmed != title) return fmt::format("{} ({})", trimmed, title);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!title.empty()) return std::string(title);
  return std::string(udid);
}

// The MIME type is tried first, without its parameters and in lower case: "Image/JPEG; name=x"
// becomes "image/jpeg" and gives "jpg". A type that is not in the table falls through to the file
// name.
std::optional<std::string> attachment_extension(const std::optional<std::string>& mime_type,
                                                const std::optional<std::string>& filename) {
  if (mime_type) {
    const std::string_view whole = *mime_type;
    const std::string essence = util::ascii_lowercase(util::trim(whole.substr(0, whole.find(';'))));
    for (const auto& [type, extension] : extension_table) {
      if (essence == type) return std::string(extension);
    }
  }
  if (filename) {
    const auto dot = filename->rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string_view tail = std::string_view(*filename).substr(dot + 1);
    // Accepts one to five ASCII letters or digits after the last dot: "photo.JPEG" gives "jpeg",
    // while "name." gives none. This also refuses a dot that belongs to a folder, as in "d.a/b",
    // because the slash is not alphanumeric.
    if (tail.empty() || tail.size() > 5 || !std::ranges::all_of(tail, is_ascii_alphanumeric)) return std::nullopt;
    return util::ascii_lowercase(tail);
  }
  return std::nullopt;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024;
  constexpr std::uint64_t mib = kib * 1024;
  constexpr std::uint64_t gib = mib * 1024;
  // std::nearbyint rounds in the default mode, to nearest with halves to even.
  if (bytes < mib) return fmt::format("{} KB", std::max<std::uint64_t>(bytes / kib, 1));
  if (bytes < gib) {
    // Halves go to the even number: 1.5 MiB reads "2 MB", and so does 2.5 MiB. Just under 1 GiB
    // the text is "1024 MB", since the unit is chosen before rounding.
    return fmt::format("{} MB", static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(bytes) / mib)));
  }
  // Rounds to whole tenths before splitting, so a carry reaches the integer part: 1.96 GiB is 19.6
  // tenths, rounded to 20, and reads "2.0 GB".
  const auto tenths = static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(bytes) / gib * 10.0));
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

}  // namespace vlm::exporting
