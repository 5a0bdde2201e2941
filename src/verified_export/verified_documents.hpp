#pragma once
// The two JSON documents of a verified export: conversation.json (the exported conversations as
// data) and manifest.json (every artifact with its size and SHA-256, the content root, the source
// and its integrity baseline), with the rules that fill them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/conversations.hpp"

namespace vlm::exporting {

inline constexpr std::string_view verified_export_format = "velmarinth-verified-export/1";

struct ExportApp {
  std::string name;
  std::string version;
};
// The producing application as the manifest names it.
ExportApp app_info();

struct ExportSource {
  std::string device_udid;
  std::optional<std::string> device_name;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  std::string backup_kind;  // "live" or "archive"
  std::optional<std::string> archive_id;
  bool encrypted_source = false;
};

struct ExportScope {
  std::string kind;  // "conversation" or "archive"
  std::string conversation;
  std::uint64_t conversation_count = 0;
  std::uint64_t message_count = 0;
  bool includes_deleted = false;
  std::optional<std::int64_t> first_date_ms;
  std::optional<std::int64_t> last_date_ms;
};

struct ExportedAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> exported_path;  // null when the file was not included
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
};

struct ExportedMessage {
  std::int64_t id = 0;
  std::string guid;
  std::optional<std::int64_t> date_ms;
  std::optional<std::string> date_utc;
  bool is_from_me = false;
  std::optional<std::string> sender;
  std::optional<std::string> text;
  bool was_edited = false;
  bool was_removed = false;
  bool is_deleted = false;
  std::vector<ExportedAttachment> attachments;
};

struct ExportedConversation {
  std::int64_t chat_id = 0;
  std::string guid;
  std::optional<std::string> display_name;
  bool is_group = false;
  std::vector<std::string> participants;
  std::vector<ExportedMessage> messages;  // message_count is their number
};

struct ConversationExport {
  std::string exported_at;
  ExportSource source;
  ExportScope scope;
  std::vector<ExportedConversation> conversations;
};

struct Artifact {
  std::string path;  // relative to the package root, "/"-separated
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct SourceIntegrity {
  std::optional<std::string> archive_checksums_sha256;  // baseline_present is whether it is set
};

struct ExportManifest {
  ExportApp app;
  std::string exported_at;
  ExportSource source;
  ExportScope scope;
  std::vector<Artifact> artifacts;  // sorted by path
  SourceIntegrity source_integrity;
  std::string content_root_sha256;
};

// The documents exactly as written to the package, without a final line break.
std::expected<std::string, std::string> serialize_conversation_export(const ConversationExport& document);
std::expected<std::string, std::string> serialize_export_manifest(const ExportManifest& document);

// "<path>:<sha256>" for each artifact, in the given order.
std::vector<std::string> artifact_digest_lines(const std::vector<Artifact>& artifacts);

// Sorts the artifacts by the bytes of their paths (stable) and returns the SHA-256 of their digest
// lines joined by line feeds, without a final one.
std::string content_root_digest(std::vector<Artifact>& artifacts);

// The SHA-256 of <archive>/checksums.json as it is stored; none when it is missing or cannot be
// read. A link, anything but a regular file, or a file with a second (hard) link is refused with
// its sentence, at once.
std::expected<std::optional<std::string>, std::string> checksums_baseline_digest(
    const std::filesystem::path& archive_dir);

// The display name when set, else the participants joined by ", ", else the guid.
std::string chat_title(const messages::ConversationSummary& conversation);

// The scope's description: "<n> conversations" for a whole backup; for one conversation the
// trimmed label and the title combined as "<label> (<title>)", the label, the title, or the UDID.
std::string scope_description(bool whole_backup, std::uint64_t conversation_count, std::string_view title,
                              const std::optional<std::string>& label, std::string_view udid);

// The extension of an attachment copy: from the MIME type's table, else a short alphanumeric
// extension of the file name, lower-cased; none otherwise.
std::optional<std::string> attachment_extension(const std::optional<std::string>& mime_type,
                                                const std::optional<std::string>& filename);

// "12 KB", "3 MB", "1.5 GB": whole KiB (at least 1) below 1 MiB, whole MiB below 1 GiB, else GiB
// to one decimal; halves go to the even digit.
std::string size_text(std::uint64_t bytes);

}  // namespace vlm::exporting
