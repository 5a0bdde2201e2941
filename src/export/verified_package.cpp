/*
 * Builds an export package in a private staging folder: attachment copies, conversation.json,
 * transcript.pdf and a manifest.json listing the others with sizes and SHA-256 digests.
 * build_verified_package walks the chosen conversations once, filling the JSON document and the
 * transcript records side by side, while take_attachment copies files and records them in the
 * shared Build. The two documents follow the walk because they need its totals, and the manifest
 * comes last because it needs their digests. An early return deletes the folder through
 * StagingGuard; on success the caller receives it in VerifiedPackage.
 */
#include "export/verified_package.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "archive/backup_dirs.hpp"
#include "archive/known_backups.hpp"
#include "backup/open_backup.hpp"
#include "export/transcript_pdf.hpp"
#include "export/verified_documents.hpp"
#include "messages/message_list.hpp"
#include "platform/contained_files.hpp"
#include "platform/folders.hpp"
#include "util/fd_io.hpp"
#include "util/sha256.hpp"
#include "util/utc_time.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

// 1 MiB, held on the heap by copy_hashed, so memory use does not grow with the size of an
// attachment.
constexpr std::size_t copy_block_bytes = 1 << 20;
constexpr std::string_view no_matching_conversation = "No matching conversation to export.";
// Shared by create_staging_dir and purge_leftover_staging_dirs; the purge finds the folders only
// while both use the same prefix.
constexpr std::string_view staging_prefix = "vlm-vexport-";

struct FileCopy {
  // Relative to the staging folder. copy_hashed leaves it empty and take_attachment fills it in.
  std::string exported_path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Copies the open source to target in blocks, hashing what is written. Error: the system's text.
std::expected<FileCopy, std::string> copy_hashed(const util::UniqueFd& in, const fs::path& target) {
  // O_EXCL makes an existing target an error, so one copy can't overwrite another. After a later
  // failure a partial file stays behind, which goes when the staging folder is removed.
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(platform::os_error_text(errno));
  std::vector<char> buffer(copy_block_bytes);
  util::Sha256 hasher;
  FileCopy copy;
  while (true) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (count == 0) break;
    const auto size = static_cast<std::size_t>(count);
    // write_all reports its failure as an error number, with 0 for success, so errno is not
    // consulted here.
    if (const int code = util::write_all(out.get(), buffer.data(), size); code != 0) {
      return std::unexpected(platform::os_error_text(code));
    }
    // The hash and the byte count take the same buffer that was just written, so they describe the
    // copy without reading the source a second time.
    hasher.update(std::string_view(buffer.data(), size));
    copy.bytes += size;
  }
  // Closed explicitly because some file systems report a failed write only at close; the
  // destructor could not pass that on.
  if (out.close() != 0) return std::unexpected(platform::os_error_text(errno));
  copy.sha256 = hasher.hex_digest();
  return copy;
}

// Writes a document that is complete in memory. Unlike copy_hashed it replaces an existing file,
// and it leaves hashing to the caller, who still holds the bytes.
std::expected<void, std::string> write_document(const fs::path& target, std::string_view bytes) {
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(platform::os_error_text(errno));
  if (const int code = util::write_all(out.get(), bytes.data(), bytes.size()); code != 0) {
    return std::unexpected(platform::os_error_text(code));
  }
  if (out.close() != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

// Turns hex text into raw bytes, two digits each: "a3" gives 10 << 4 | 3 = 163. The digits have to
// be 0-9 or lowercase a-f, as nothing checks them. Shorter input leaves the remaining bytes zero,
// and digits past the 64th are ignored.
std::array<std::uint8_t, 32> digest_bytes(std::string_view hex) {
  std::array<std::uint8_t, 32> raw{};
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < raw.size() && 2 * i + 1 < hex.size(); ++i) {
    raw[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return raw;
}

// Removes the staging folder unless the build was handed over.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path dir) : dir_(std::move(dir)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (dir_.empty()) return;
    // The error_code overload keeps remove_all from throwing a filesystem error out of a
    // destructor; a folder that can't be removed stays for a later purge.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // An empty path is the mark that the destructor has nothing to remove.
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

// What the build collects while it walks the conversations.
struct Build {
  fs::path staging;
  std::vector<fs::path> source_roots;      // the backup folder and its decryption work folder
  // An attachment path that several messages share is copied once, and each of them then points to
  // the same exported file.
  std::map<std::string, FileCopy> copies;  // by source path text
  // Numbers the exported files. It rises only once a source is open, so attachments that are not
  // included leave no gaps.
  std::uint64_t counter = 0;
  // In the order the files were made: attachment copies, then conversation.json, then
  // transcript.pdf.
  std::vector<Artifact> artifacts;
  std::uint64_t message_count = 0;
  // Set together with last_ms by the first dated message, so either both are present or neither
  // is.
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  bool includes_deleted = false;
};

// The transcript line and document entry of one attachment, copying its file when new.
std::expected<std::pair<std::string, ExportedAttachment>, std::string> take_attachment(
    Build& build, const messages::MessageAttachment& attachment) {
  const std::string name = attachment.filename.value_or("attachment");
  ExportedAttachment entry{attachment.filename, attachment.mime_type, std::nullopt, std::nullopt, std::nullopt};
  // Moves entry out, so it may only be called as part of a return. The path, digest and size in
  // the entry are still empty then.
  const auto not_included = [&] { return std::pair{name + " - not included (not in backup)", std::move(entry)}; };
  if (!attachment.path) return not_included();
  auto found = build.copies.find(*attachment.path);
  if (found == build.copies.end()) {
    // Only a regular file below the backup or its work folder, reached without following a link,
    // is copied; a link planted in the backup is refused, a folder is not included.
    std::optional<util::UniqueFd> source;
    for (const auto& root : build.source_roots) {
      auto opened = platform::open_contained_file(root, fs::path(*attachment.path));
      if (opened) {
        source.emplace(std::move(*opened));
        break;
      }
      // A link or a system error fails the whole export at once, without trying the next root.
      // With other kinds of failure the search goes on, and the attachment counts as not in the
      // backup when no root has it.
      const auto kind = opened.error().kind;
      if (kind == platform::ContainedFailure::link || kind == platform::ContainedFailure::system) {
        return std::unexpected(opened.error().text);
      }
    }
    if (!source) return not_included();
    ++build.counter;
    // At least four digits: the first file is "attachments/0001", the 12345th "attachments/12345".
    // The name comes from the counter and not from the backup, so equal file names can't collide.
    std::string exported_path = fmt::format("attachments/{:04}", build.counter);
    if (auto extension = attachment_extension(attachment.mime_type, attachment.filename)) {
      exported_path += "." + *extension;
    }
    auto copy = copy_hashed(*source, build.staging / exported_path);
    if (!copy) return std::unexpected(copy.error());
    copy->exported_path = exported_path;
    // Recorded only when a file is copied, so a shared attachment appears once in the manifest.
    build.artifacts.push_back(Artifact{exported_path, copy->bytes, copy->sha256});
    found = build.copies.emplace(*attachment.path, std::move(*copy)).first;
  }
  const FileCopy& copy = found->second;
  entry.exported_path = copy.exported_path;
  entry.sha256 = copy.sha256;
  entry.bytes = copy.bytes;
  // Drops the folder from the path: "attachments/0001.jpg" of type image/jpeg starts the line as
  // "0001.jpg (image/jpeg, ". The size and the first 12 digits of the digest follow; the full
  // digest is in the entry.
  std::string line = copy.exported_path.substr(std::string_view("attachments/").size()) + " (";
  if (attachment.mime_type) line += *attachment.mime_type + ", ";
  line += size_text(copy.bytes) + ") - sha256:" + copy.sha256.substr(0, 12);
  return std::pair{std::move(line), std::move(entry)};
}

}  // namespace

// Wall-clock time, used for the folder name and the export time when the options bring no clock of
// their own. Phase durations use the steady clock instead, which clock changes don't affect.
std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void purge_leftover_staging_dirs() { platform::purge_leftovers_of_ended_processes(staging_prefix); }

// The parent has to exist, as mkdir makes one level only. Process 4242 at time 1000 tries
// "vlm-vexport-4242-1000", then the same name with "-1", "-2" and so on while the name is taken;
// any other error ends the search. Mode 0700 keeps other users out.
std::expected<fs::path, std::string> create_staging_dir(const fs::path& parent, std::int64_t now_ms) {
  const std::string base = fmt::format("{}{}-{}", staging_prefix, ::getpid(), now_ms);
  for (std::uint64_t attempt = 0;; ++attempt) {
    fs::path dir = parent / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    // mkdir is exclusive: a folder another build made in the same millisecond is never shared.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    // Made up front, even for an export without attachments, because copy_hashed does not create
    // folders.
    if (::mkdir((dir / "attachments").c_str(), 0700) != 0) {
      // Saved first, since remove_all may overwrite errno.
      const int code = errno;
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(platform::os_error_text(code));
    }
    return dir;
  }
}

std::expected<VerifiedPackage, std::string> build_verified_package(const host::AppHandle& app, std::string_view id,
                                                                   std::optional<std::int64_t> chat_id,
                                                                   const std::optional<std::string>& label,
                                                                   const PackageOptions& options) {
  const auto now = [&options] { return options.now_ms ? options.now_ms() : system_now_ms(); };
  auto dir = archive::resolve_backup_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  auto parsed = archive::parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  // Only an archive's id carries a timestamp. This decides the source's kind, whether the id is
  // recorded and whether a checksum baseline is looked up.
  const bool is_archive = parsed->timestamp.has_value();
  const archive::BackupDeviceInfo device = archive::read_backup_device_info(*dir);
  const bool encrypted = backup::backup_is_encrypted(*dir);

  // The staging folder holds decrypted messages: it lives in the private temporary folder.
  // A folder that cannot be created fails with the system's own text; a refused one with its sentence.
  auto private_dir = platform::find_private_temp_dir();
  if (!private_dir) {
    auto& failure = private_dir.error();
    return std::unexpected(failure.system_text.empty() ? std::move(failure.message) : std::move(failure.system_text));
  }
  auto staging = create_staging_dir(*private_dir, now());
  if (!staging) return std::unexpected(staging.error());
  // Has to follow the creation directly: from here on every early return removes the folder and
  // the decrypted content in it.
  StagingGuard guard(*staging);

  using Clock = std::chrono::steady_clock;
  Clock::duration reading{};
  Clock::duration copying{};
  auto mark = Clock::now();
  // Adds the time since the last mark to one phase and moves the mark, so every stretch is counted
  // exactly once. Each call charges the work before it, not the work after it.
  const auto spend = [&mark](Clock::duration& phase) {
    const auto now = Clock::now();
    phase += now - mark;
    mark = now;
  };

  auto opened = backup::open_backup(app, id);
  if (!opened) return std::unexpected(opened.error());
  auto listed = messages::load_conversations(*opened);
  if (!listed) return std::unexpected(listed.error());
  std::vector<messages::ConversationSummary> chosen;
  for (auto& conversation : *listed) {
    // Without a chat id every conversation is taken.
    if (!chat_id || conversation.id == *chat_id) chosen.push_back(std::move(conversation));
  }
  // Also guarantees that chosen.front() exists when the scope description is made.
  if (chosen.empty()) return std::unexpected(std::string(no_matching_conversation));
  spend(reading);

  Build build;
  build.staging = *staging;
  build.source_roots.push_back(opened->dir);
  // The work folder is searched after the backup folder, and only when the backup had to be
  // decrypted.
  if (opened->decryption) build.source_roots.push_back(opened->decryption->work_dir);
  std::vector<ExportedConversation> exported;
  std::vector<TranscriptConversation> transcript;
  for (const auto& conversation : chosen) {
    // Charges the previous conversation's messages and attachments to copying before the next load
    // starts; on the first round it is the short setup above.
    spend(copying);
    auto loaded = messages::load_messages(*opened, conversation.id);
    if (!loaded) return std::unexpected(loaded.error());
    spend(reading);
    // A conversation without messages appears in neither document and is not counted in
    // conversation_count.
    if (loaded->empty()) continue;
    ExportedConversation document{conversation.id,       conversation.guid,         conversation.display_name,
                                  conversation.is_group, conversation.participants, {}};
    TranscriptConversation printed;
    // A heading is needed only to tell conversations apart in a full export; a single one is
    // already named in the transcript's header.
    if (!chat_id) printed.heading = chat_title(conversation);
    for (const auto& message : *loaded) {
      ++build.message_count;
      if (message.date_ms) {
        // value_or lets the first dated message set both ends. Dates 500 and then 300 give first
        // 300 and last 500, so the messages need not come in date order. Undated messages count
        // but leave the range alone.
        build.first_ms = std::min(build.first_ms.value_or(*message.date_ms), *message.date_ms);
        build.last_ms = std::max(build.last_ms.value_or(*message.date_ms), *message.date_ms);
      }
      build.includes_deleted = build.includes_deleted || message.is_deleted;
      // Two records are made per message: line for the transcript, with display strings, and entry
      // for the JSON, with the raw values. The transcript's text comes from exported_text, the
      // entry's directly from message.text.
      TranscriptMessage line{transcript_time(message.date_ms),
                             transcript_sender(message.is_from_me, message.sender),
                             messages::exported_text(message),
                             transcript_flags(message.is_deleted, message.was_removed, message.was_edited,
                                              message.partly_unsent, message.is_scheduled),
                             {}};
      ExportedMessage entry{
          message.id,
          message.guid,
          message.date_ms,
          message.date_ms ? util::format_utc(*message.date_ms, util::utc_timestamp_pattern) : std::nullopt,
          message.is_from_me,
          message.sender,
          message.text,
          message.was_edited,
          message.was_removed,
          message.is_deleted,
          {}};
      for (const auto& attachment : message.attachments) {
        auto taken = take_attachment(build, attachment);
        if (!taken) return std::unexpected(taken.error());
        line.attachments.push_back(std::move(taken->first));
        entry.attachments.push_back(std::move(taken->second));
      }
      printed.messages.push_back(std::move(line));
      document.messages.push_back(std::move(entry));
    }
    exported.push_back(std::move(document));
    transcript.push_back(std::move(printed));
  }
  // Closes the last conversation's share, so that the documents phase starts from here.
  spend(copying);

  // Taken after every copy, as the moment the package content was complete.
  const std::string exported_at = util::format_utc(now(), util::utc_timestamp_pattern).value_or("");
  // Has to be read before exported is moved into the conversation document.
  const auto conversation_count = static_cast<std::uint64_t>(exported.size());
  const std::string description =
      scope_description(!chat_id, conversation_count, chat_title(chosen.front()), label, parsed->udid);
  ExportSource source{parsed->udid,
                      device.device_name,
                      device.product_type,
                      device.product_version,
                      is_archive ? "archive" : "live",
                      is_archive ? std::optional<std::string>(std::string(id)) : std::nullopt,
                      encrypted};
  ExportScope scope{chat_id ? "conversation" : "archive",
                    description,
                    conversation_count,
                    build.message_count,
                    build.includes_deleted,
                    build.first_ms,
                    build.last_ms};

  // source and scope are copied, not moved, because the manifest repeats them.
  ConversationExport conversation_document{exported_at, source, scope, std::move(exported)};
  auto conversation_json = serialize_conversation_export(conversation_document);
  if (!conversation_json) return std::unexpected(conversation_json.error());
  if (auto written = write_document(*staging / "conversation.json", *conversation_json); !written) {
    return std::unexpected(written.error());
  }
  // Size and digest are taken from the same string that was written, not from a second read of the
  // file.
  build.artifacts.push_back(
      Artifact{"conversation.json", conversation_json->size(), util::sha256_hex(*conversation_json)});
  conversation_document.conversations.clear();  // the largest part of the build's memory

  const std::string source_text = is_archive ? "archive " + std::string(id) : std::string("live backup");
  const std::string date_range = format_date_range(build.first_ms, build.last_ms);
  const std::string device_text = device.device_name.value_or(parsed->udid);
  TranscriptHeader header{device_text, description, source_text, date_range, exported_at, build.message_count};
  auto pdf = write_transcript_pdf(header, transcript);
  if (!pdf) return std::unexpected(pdf.error());
  // A view into pdf without a copy; pdf has to outlive both the write and the digest below.
  const std::string_view pdf_bytes(reinterpret_cast<const char*>(pdf->data()), pdf->size());
  if (auto written = write_document(*staging / "transcript.pdf", pdf_bytes); !written) {
    return std::unexpected(written.error());
  }
  build.artifacts.push_back(Artifact{"transcript.pdf", pdf->size(), util::sha256_hex(pdf_bytes)});

  // Stays empty for a live backup, and the certificate's source row then has no note about a
  // baseline.
  std::optional<std::string> baseline;
  if (is_archive) {
    auto digest = checksums_baseline_digest(*dir);
    if (!digest) return std::unexpected(digest.error());
    baseline = std::move(*digest);
  }
  SourceIntegrity integrity{std::move(baseline)};
  // Built once both documents are in the artifact list, which moves in here. manifest.json is not
  // listed, as it can't contain its own digest; that one is returned in the package instead.
  ExportManifest manifest{app_info(), exported_at, source, scope, std::move(build.artifacts), integrity, {}};
  // Needs the complete list and has to be set before serializing, so that the manifest carries it.
  manifest.content_root_sha256 = content_root_digest(manifest.artifacts);
  auto manifest_json = serialize_export_manifest(manifest);
  if (!manifest_json) return std::unexpected(manifest_json.error());
  if (auto written = write_document(*staging / "manifest.json", *manifest_json); !written) {
    return std::unexpected(written.error());
  }

  VerifiedPackage package;
  package.staging_dir = *staging;
  package.manifest_sha256 = util::sha256_hex(*manifest_json);
  package.manifest_digest = digest_bytes(package.manifest_sha256);
  package.message_count = build.message_count;
  package.conversation_count = conversation_count;
  const std::string model = device.product_type ? " (" + *device.product_type + ")" : std::string();
  std::string source_row = source_text;
  if (integrity.archive_checksums_sha256) source_row += " (integrity baseline recorded)";
  package.certificate_rows = {{"Device", device_text + model}, {"Conversation", description},
                              {"Source", source_row},          {"Messages", fmt::format("{}", build.message_count)},
                              {"Date range", date_range},      {"Exported", exported_at}};
  if (options.on_phase) {
    Clock::duration documents{};
    // Takes everything since the copies ended: both documents, the baseline and the manifest.
    spend(documents);
    options.on_phase("messages", reading);
    options.on_phase("copies", copying);
    options.on_phase("documents", documents);
  }
  // Comes after the last step that can return an error. From here the caller owns the staging
  // folder and has to remove it.
  guard.release();
  return package;
}

}  // namespace vlm::exporting
