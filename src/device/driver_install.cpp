/*
 * Downloads an installer package, checks its SHA-256 and runs it elevated through PowerShell, one
 * installation at a time. The source is a URL and digest pair taken from the pointer document, or
 * the pair from the settings when the pointer can't be used. The body is hashed while it is
 * written to disk, and nothing is launched until that digest matches the pair's. A failed pointer
 * is silent, while a failure after it ends the run with the sentence to show.
 */
#include "device/driver_install.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/fd_io.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

// Test builds may download from a loopback server over plain HTTP, as the update client may.
#ifndef VLM_UPDATE_TEST_OVERRIDES
#define VLM_UPDATE_TEST_OVERRIDES 0
#endif

namespace vlm::device {

namespace {

// The pointer is read into memory whole, so its fetch gets a size limit; the installer goes to
// disk chunk by chunk and gets none here.
constexpr long max_redirects = 10;
constexpr std::size_t max_pointer_bytes = 64 * 1024;

constexpr std::string_view unreachable_text = "Couldn't reach Apple's download server. Check your internet connection.";
constexpr std::string_view interrupted_text = "The download was interrupted. Try again.";
constexpr std::string_view mismatch_text =
    "The downloaded installer didn't match Apple's published checksum. Aborted. Try again.";
constexpr std::string_view canceled_text = "Installation was canceled at the Windows permission prompt.";

// Takes an errno value, which must be read directly after the failed call, before another call can
// overwrite it.
std::string write_failure(int error) {
  return "Couldn't write the installer to disk: " + platform::os_error_text(error);
}

// Judges the starting address only; redirects are governed by the policy set in get_request. With
// the test macro at 0, plain HTTP is refused even for a loopback host, and an address that can't
// be parsed is refused too.
bool address_allowed(const std::string& url) {
  const auto parts = util::parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return VLM_UPDATE_TEST_OVERRIDES && parts->scheme == "http" && util::is_loopback_literal(parts->host);
}

// Shared by both downloads. No time limit is set here: fetch_pointer adds one, while the installer
// transfer keeps the request's default.
util::HttpRequest get_request(const std::string& url) {
  util::HttpRequest request;
  request.url = url;
  request.redirects = util::Redirects::follow_https;
  request.max_redirects = max_redirects;
  return request;
}

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

// The pointer's source when it answers in time with a usable pointer; otherwise none, silently.
std::optional<DriverPointer> fetch_pointer(const DriverInstallSettings& settings) {
  if (!address_allowed(settings.pointer_url)) return std::nullopt;
  util::HttpRequest request = get_request(settings.pointer_url);
  request.total_timeout = settings.pointer_time_limit;
  const auto response = util::http_fetch(request, max_pointer_bytes);
  // An error page is dropped before parsing, so a 404 whose body happens to be valid JSON can't
  // supply a source.
  if (!response || (response->head.status >= 400 && response->head.status <= 599)) return std::nullopt;
  auto pointer = parse_driver_pointer(response->body);
  // The parser accepts blank text, so blankness is caught here. Rejecting the whole pointer keeps
  // the URL and digest a pair: one is never combined with the other's fallback.
  if (!pointer || is_blank(pointer->url) || is_blank(pointer->sha256)) return std::nullopt;
  return *pointer;
}

// Only the published digest is trimmed and either case is accepted, so " AB12… " with a trailing
// newline still matches "ab12…". A truncated digest fails on length, as a prefix is no match.
bool digests_match(std::string_view actual, std::string_view expected) {
  expected = util::trim(expected);
  return actual.size() == expected.size() && util::ascii_lowercase(actual) == util::ascii_lowercase(expected);
}

// Downloads `source` into `installer` with a running SHA-256; the digest, or the user's sentence.
std::expected<std::string, std::string> download_installer(const DriverPointer& source,
                                                           const std::filesystem::path& installer) {
  if (!address_allowed(source.url)) return std::unexpected(std::string(unreachable_text));
  std::optional<std::string> failure;  // ours, as opposed to the transfer's
  // Filled only after a 2xx head and a successful open, so it also records how far the transfer
  // got when the error sentence is chosen.
  std::optional<util::UniqueFd> file;
  util::Sha256 hasher;
  util::HttpStreamCallbacks callbacks;
  callbacks.on_head = [&](const util::HttpResponseHead& head) -> std::expected<void, std::string> {
    // The status is checked before the open, which truncates: an error answer leaves an existing
    // installer file untouched.
    if (head.status < 200 || head.status > 299) {
      const auto reason = util::http_reason_phrase(head.status);
      failure = fmt::format(
          "Apple's download server answered {} {}. Try again later, or install iTunes from Apple's website (it "
          "includes the same Apple USB driver).",
          head.status, reason.empty() ? std::string_view("<unknown status code>") : reason);
      return std::unexpected(*failure);
    }
    // The name is fixed and the folder may be shared: never write through a planted link.
    const int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = write_failure(errno);
      return std::unexpected(*failure);
    }
    file.emplace(fd);
    return {};
  };
  // Relies on on_head having opened the file. Each chunk is hashed and written in the same step,
  // so after a complete transfer the digest covers exactly the bytes handed to the file.
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    hasher.update(chunk);
    if (const int error = util::write_all(file->get(), chunk); error != 0) {
      failure = write_failure(error);
      return std::unexpected(*failure);
    }
    return {};
  };
  const auto head = util::http_stream(get_request(source.url), callbacks);
  // This must come before the check of the transfer result: a callback's error also stops the
  // transfer, and a full disk would otherwise be reported as a broken connection.
  if (failure) return std::unexpected(*failure);
  // Before the answer's head the request was never completed; after it, the body broke off.
  if (!head) return std::unexpected(std::string(file ? interrupted_text : unreachable_text));
  // Some file systems report a failed write only at close, so the digest is not returned until
  // close succeeds.
  if (file->close() != 0) return std::unexpected(write_failure(errno));
  return hasher.hex_digest();
}

// Held from the pointer fetch to the end of the installer run; a second caller waits instead of
// truncating a file that is being hashed or installed.
std::mutex installation_mutex;  // the installer file has one fixed name

}  // namespace

std::expected<DriverPointer, std::string> parse_driver_pointer(std::string_view bytes) {
  auto document = util::parse_json(bytes);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("The driver pointer is not a JSON object."));
  DriverPointer pointer;
  // Pairs each member name with the field it fills. `url` is checked first, so a document lacking
  // both is reported for `url`.
  for (const auto& [name, target] : {std::pair{"url", &pointer.url}, std::pair{"sha256", &pointer.sha256}}) {
    const auto member = document->find(name);
    if (member == document->end()) return std::unexpected(fmt::format("The driver pointer has no `{}`.", name));
    if (!member->is_string()) return std::unexpected(fmt::format("The driver pointer's `{}` is not text.", name));
    *target = member->get<std::string>();
  }
  return pointer;
}

DriverInstallSettings built_in_driver_install_settings() { return {}; }

// The path ends up inside double quotes within the single-quoted string, so msiexec receives a
// path with spaces as one argument. A folder named it's becomes it''s in the script, which
// PowerShell reads back as it's.
std::string driver_install_script(std::string_view installer) {
  std::string script = "try { $p = Start-Process msiexec.exe -ArgumentList '/i','\"";
  for (std::size_t i = 0; i < installer.size(); ++i) {
    const char c = installer[i];
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == '\xE2' && i + 2 < installer.size() && installer[i + 1] == '\x80' &&
        static_cast<unsigned char>(installer[i + 2]) >= 0x98 && static_cast<unsigned char>(installer[i + 2]) <= 0x9B) {
      // The three-byte quote is copied twice; adding 2 here plus the loop's own increment moves
      // past all three bytes.
      const std::string_view quote = installer.substr(i, 3);
      script.append(quote).append(quote);
      i += 2;
    } else if (c == '\'') {
      script += "''";
    } else {
      script += c;
    }
  }
  // -PassThru supplies the process object whose ExitCode is passed on, and -ErrorAction Stop makes
  // a declined prompt an exception that reaches the catch block.
  script +=
      "\"','/qn','/norestart' -Verb RunAs -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }";
  return script;
}

std::expected<std::string, std::string> download_and_install_apple_driver(const DriverInstallSettings& settings) {
  std::lock_guard lock(installation_mutex);
  const DriverPointer source = fetch_pointer(settings).value_or(
      DriverPointer{settings.fallback_installer_url, settings.fallback_installer_sha256});

  const std::filesystem::path folder = settings.temp_folder.empty() ? platform::temp_dir() : settings.temp_folder;
  const std::filesystem::path installer = folder / driver_installer_file_name;
  const auto digest = download_installer(source, installer);
  if (!digest) return std::unexpected(digest.error());
  if (!digests_match(*digest, source.sha256)) {
    ::unlink(installer.c_str());
    return std::unexpected(std::string(mismatch_text));
  }

  const std::vector<std::string> argv{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                      driver_install_script(installer.string())};
  // An absent launcher is turned into the same kind of error as a failed start, so one check
  // covers both. Deleting the file afterwards depends on waiting twice: the launcher waits for
  // PowerShell, and the script waits for msiexec.
  const auto exit_code =
      settings.launch
          ? settings.launch(argv)
          : std::expected<int, std::string>(std::unexpected(std::string("PowerShell is not available on this system")));
  // The installer never ran, so its file stays; the next installation empties it.
  if (!exit_code) return std::unexpected("Couldn't run the installer: " + exit_code.error());
  ::unlink(installer.c_str());
  switch (*exit_code) {
    // Both codes give the same text, so the caller is not told that a restart is pending.
    case 0:
    case 3010:  // installed; the computer must restart to finish
      return std::string("installed");
    case 1223:
      return std::unexpected(std::string(canceled_text));
    default:
      return std::unexpected(fmt::format(
          "The driver installer failed (msiexec exit {}). You can install iTunes from Apple's website instead — it "
          "includes the same Apple USB driver.",
          *exit_code));
  }
}

}  // namespace vlm::device
