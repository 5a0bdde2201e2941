/*
 * Turns a staged package into the finished ZIP. finish_verified_package first writes the
 * certificate and the guide into the staging folder, then lists the folder, sorts the paths and
 * packs each file under its relative name. That order matters: a file written after the listing
 * would not be packed. The certificate and the guide both quote the manifest's digest, so they
 * come after the manifest and cannot be listed in it. Both also take the same timestamped flag,
 * which keeps their statements about the time in agreement.
 */
#include "verified_export/verified_finish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "export/pdf_text_writer.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"
#include "util/zip_writer.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

// The cursor shrinks as the text moves down the page, so a gap is subtracted.
void gap(PdfTextWriter& writer) { writer.vertical_cursor -= pdf_layout::block_gap_mm; }

}  // namespace

std::expected<void, std::string> write_package_file(const fs::path& target, std::string_view bytes) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  while (!bytes.empty()) {
    // One write may take fewer bytes than offered: if 4,096 of 10,000 are accepted, the view is
    // advanced and the next round offers the remaining 5,904.
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  // Some file systems report a failed write only on close, so its result decides success too.
  if (::close(fd) != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> certificate_pdf(const VerifiedPackage& package,
                                                                      bool timestamped) {
  auto created = pdf_writer_new("Velmarinth: Certificate", "Velmarinth: Certificate of Verifiable Export");
  if (!created) return std::unexpected(created.error());
  PdfTextWriter& writer = *created;
  pdf_writer_line(writer, "Certificate of Verifiable Export", Weight::bold);
  gap(writer);
  pdf_writer_wrap(writer,
                  "This package is tamper-evident and independently verifiable. Every file is listed with its "
                  "SHA-256 hash in manifest.json; re-hashing any file confirms it is unaltered. It is NOT a claim "
                  "of legal admissibility or of message truth.",
                  0);
  gap(writer);
  // The rows arrive ready-made from build_verified_package and are printed in their given order.
  for (const auto& [label, value] : package.certificate_rows) pdf_writer_wrap(writer, label + ": " + value, 0);
  gap(writer);
  pdf_writer_line(writer, "Manifest digest (SHA-256):", Weight::bold);
  pdf_writer_wrap(writer, package.manifest_sha256, 2);
  gap(writer);
  pdf_writer_wrap(writer,
                  timestamped ? "Trusted timestamp: attested by freeTSA (RFC 3161). See manifest.json.tsr."
                              : "No trusted timestamp (offline or unavailable): integrity is verifiable, but the "
                                "time is attested only by this computer's clock.",
                  0);
  gap(writer);
  pdf_writer_line(writer, "How to verify (standard tools, no Velmarinth needed):", Weight::bold);
  pdf_writer_wrap(writer, "1. Re-hash the files:  shasum -a 256 transcript.pdf conversation.json attachments/*", 2);
  pdf_writer_wrap(writer, "   Compare each digest to the matching sha256 in manifest.json.", 2);
  pdf_writer_wrap(writer, "2. Check the manifest:  shasum -a 256 manifest.json", 2);
  pdf_writer_wrap(writer, "   Compare to the digest above.", 2);
  // The command needs manifest.json.tsr, so the third step appears only when the package is
  // stamped.
  if (timestamped) {
    pdf_writer_wrap(writer,
                    "3. Check the time:  openssl ts -verify -in manifest.json.tsr -data manifest.json -CAfile "
                    "<tsa-chain>",
                    2);
  }
  return pdf_writer_finish(std::move(writer));
}

std::string verify_guide(const VerifiedPackage& package, bool timestamped) {
  std::string text;
  // Ends each line with a line feed, the last one included.
  const auto line = [&text](std::string_view content) {
    text += content;
    text += '\n';
  };
  line("HOW TO VERIFY THIS EXPORT (standard tools, no Velmarinth required)");
  line(std::string(65, '='));
  line("");
  line("Integrity - confirm no file was altered:");
  line("  shasum -a 256 transcript.pdf conversation.json attachments/*");
  line("  Compare each digest to the \"sha256\" for that path in manifest.json.");
  line("");
  line("Manifest - confirm the manifest itself is intact:");
  line("  shasum -a 256 manifest.json");
  line("  Expected: " + package.manifest_sha256);
  line("");
  if (timestamped) {
    line("Time - confirm when this existed (RFC 3161 trusted timestamp):");
    line("  openssl ts -verify -in manifest.json.tsr -data manifest.json -CAfile <tsa-chain.pem>");
    line("  A valid reply prints the attested UTC time.");
  } else {
    line("Time - no trusted timestamp is included (was offline/unavailable at export).");
    line("  Integrity is still fully verifiable; only the time is unattested.");
  }
  line("");
  line("This package is tamper-evident and independently verifiable. It is NOT a");
  line("claim of legal admissibility or of the truth of the messages.");
  return text;
}

std::expected<void, std::string> collect_package_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code error;
  // By default the walk does not descend into a folder reached through a link, which fits the
  // treatment of links below.
  fs::recursive_directory_iterator walk(folder, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) return std::unexpected(platform::os_error_text(error));
    // The entry itself, not what a link names: a link to a folder is packed as what it reads.
    const bool folder_entry = walk->is_directory(error) && !walk->is_symlink();
    if (error) return std::unexpected(platform::os_error_text(error));
    if (!folder_entry) files.push_back(walk->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop; without this
  // check a listing cut short would pass as complete.
  if (error) return std::unexpected(platform::os_error_text(error));
  return {};
}

void sort_by_path(std::vector<fs::path>& paths) {
  // Comparing whole strings would put "a-b" before "a/z", since '-' (0x2D) is below '/' (0x2F). By
  // components "a" sorts before "a-b", so a folder's files stay together. Bytes also put capitals
  // first: VERIFY.txt comes before attachments/0001.
  std::ranges::stable_sort(paths, [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
}

std::expected<void, std::string> finish_verified_package(const VerifiedPackage& package, bool timestamped,
                                                         const fs::path& dest, std::time_t now) {
  const fs::path& staging = package.staging_dir;
  auto certificate = certificate_pdf(package, timestamped);
  if (!certificate) return std::unexpected(certificate.error());
  if (auto written =
          write_package_file(staging / "certificate.pdf",
                             std::string_view(reinterpret_cast<const char*>(certificate->data()), certificate->size()));
      !written) {
    return written;
  }
  if (auto written = write_package_file(staging / "VERIFY.txt", verify_guide(package, timestamped)); !written)
    return written;

  std::vector<fs::path> files;
  if (auto walked = collect_package_files(staging, files); !walked) return walked;
  sort_by_path(files);
  // Used only to explain a failure, so a file whose size cannot be read is left out of the sum
  // instead of stopping the export.
  std::uint64_t staged_bytes = 0;
  for (const auto& file : files) {
    std::error_code unknown;
    const auto size = fs::file_size(file, unknown);
    if (!unknown) staged_bytes += size;
  }
  // A failed write where the folder has less room than the package's files is a full folder;
  // the package never takes more than them (Deflate keeps stored what it cannot shrink).
  const auto failure = [&](std::string error) -> std::unexpected<std::string> {
    // A bare name such as "export.zip" has no parent path, so the current folder is measured.
    const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    if (const auto free = platform::volume_free_bytes(folder); free && *free < staged_bytes) {
      return std::unexpected(fmt::format(
          "{} is full: the export needs about {} and only {} is free. Free up space or choose another folder, then "
          "try again.",
          folder.string(), util::space_text(staged_bytes), util::space_text(*free)));
    }
    return std::unexpected(std::move(error));
  };
  auto zip = util::ZipWriter::create(dest);
  if (!zip) return failure(zip.error());
  for (const auto& file : files) {
    // The entry name is the path below the staging folder, such as attachments/0001.jpg; the
    // staging folder's own name stays out of the ZIP.
    std::string name = util::utf8_lossy(file.lexically_relative(staging).generic_string());
    std::ranges::replace(name, '\\', '/');
    if (auto added = zip->add_file(name, file, now); !added) return failure(added.error());
  }
  // The ZIP counts as made only once this succeeds; until then an error can still surface.
  if (auto finished = zip->finish(); !finished) return failure(finished.error());
  return {};
}

}  // namespace vlm::exporting
