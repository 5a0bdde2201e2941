/*
 * Finds a newer release and installs it in two separate commands that meet only in the shared
 * PendingUpdate state. Checking validates the settings, asks the endpoints in turn until one gives
 * a usable description, and stores the release under the mutex if its version is higher.
 * Installing takes that release out, downloads the package into memory while emitting progress,
 * verifies the signature over those bytes, and then replaces the installed tree and restarts. An
 * install therefore needs an earlier check that found something. Failures travel as text in
 * std::expected up to the command handlers.
 */
#include "app/update.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "app/update_install.hpp"
#include "app/update_release.hpp"
#include "app/update_signature.hpp"
#include "util/http.hpp"

#ifndef VLM_UPDATE_HOST
#define VLM_UPDATE_HOST "download.velmarinth.com"
#endif
// Test builds let the environment point the client at a loopback service over plain HTTP.
#ifndef VLM_UPDATE_TEST_OVERRIDES
#define VLM_UPDATE_TEST_OVERRIDES 0
#endif
#ifndef VLM_UPDATE_PUBKEY
#define VLM_UPDATE_PUBKEY ""
#endif
#ifndef VLM_APP_VERSION
#define VLM_APP_VERSION "1.1.0"
#endif

namespace vlm::app {

namespace {

// The update settings checked once per command: what `check` and `install` work with.
struct UpdateClient {
  // A reference, not a copy: the settings given to build_client must outlive the client.
  const UpdateSettings& settings;
  MinisignPublicKey key;
  SemanticVersion current;
  std::string user_agent;
};

// Applied both to the configured endpoints and to the package address that a fetched description
// names.
std::expected<void, std::string> check_update_address(const std::string& url) {
  auto parts = util::parse_url(url);
  if (!parts) return std::unexpected("The update address is not valid: " + parts.error() + ".");
  if (parts->scheme == "https") return {};
  // Plain HTTP only in test builds and only to this machine, where the tests run their server.
  if (VLM_UPDATE_TEST_OVERRIDES && parts->scheme == "http" && util::is_loopback_literal(parts->host)) return {};
  return std::unexpected("The update address " + url + " is not an HTTPS address.");
}

std::expected<UpdateClient, std::string> build_client(const UpdateSettings& settings) {
  if (settings.endpoints.empty()) {
    return std::unexpected(std::string("The update client has no release address configured."));
  }
  // All endpoints are checked before the first request, so one bad address fails the command even
  // when the others are fine.
  for (const auto& endpoint : settings.endpoints) {
    if (auto checked = check_update_address(endpoint); !checked) return std::unexpected(checked.error());
  }
  if (settings.pubkey.empty()) return std::unexpected(std::string("The update client has no public key configured."));
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  const auto current = SemanticVersion::parse(settings.current_version);
  if (!current) {
    return std::unexpected("The running version " + settings.current_version + " is not a semantic version.");
  }
  return UpdateClient{settings, *key, *current, "velmarinth-update-client/" + settings.current_version};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::expected<ReleaseDescription, std::string> fetch_release(const UpdateClient& client, const std::string& endpoint) {
  util::HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", client.user_agent}};
  request.connect_timeout = client.settings.connect_timeout;
  request.total_timeout = client.settings.check_timeout;
  request.redirects = util::Redirects::follow_https;
  auto response = util::http_fetch(request, client.settings.max_description_bytes);
  if (!response) {
    return std::unexpected(
        fmt::format("Could not fetch the release description from {}: {}", endpoint, response.error()));
  }
  if (!is_success(response->head.status)) {
    const auto reason = util::http_reason_phrase(response->head.status);
    return std::unexpected(fmt::format("The update server answered {}{}{} for {}.", response->head.status,
                                       reason.empty() ? "" : " ", reason, endpoint));
  }
  auto release = parse_release_description(response->body, client.settings.target);
  if (!release) return std::unexpected(release.error());
  // The package address comes from the network rather than the build, so it must pass the same
  // scheme rule before it can be stored as pending.
  if (auto checked = check_update_address(release->package_url); !checked) return std::unexpected(checked.error());
  return release;
}

std::expected<std::string, std::string> download_package(const host::AppHandle& app, const UpdateClient& client,
                                                         const PendingRelease& release) {
  util::HttpRequest request;
  request.url = release.package_url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", client.user_agent}};
  request.connect_timeout = client.settings.connect_timeout;
  // A stall limit instead of a total one: a large package on a slow connection may take as long as
  // it needs while data keeps arriving.
  request.stall_timeout = client.settings.download_stall_timeout;
  request.redirects = util::Redirects::follow_https;

  std::string package;
  std::uint64_t downloaded = 0;  // this installation's own counter
  std::optional<std::uint64_t> total;
  util::HttpStreamCallbacks callbacks;
  // Refuses a bad status from the head, before an error page could be collected as package bytes.
  // Without a usable Content-Length, total stays empty and the download still goes ahead.
  callbacks.on_head = [&](const util::HttpResponseHead& head) -> std::expected<void, std::string> {
    if (!is_success(head.status)) return std::unexpected(download_status_error(head.status));
    if (const auto length = head.header("Content-Length")) total = parse_content_length(*length);
    return {};
  };
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    // Counted before the event is sent, so the progress includes this chunk: chunks of 1000 and
    // 500 bytes report 1000, then 1500.
    downloaded += chunk.size();
    // A page that cannot be told does not stop the download.
    try {
      app.host().emit("update-progress", util::to_compact_json(to_json(UpdateProgress{downloaded, total})));
    } catch (...) {
    }
    package.append(chunk);
    return {};
  };
  auto head = util::http_stream_detailed(request, callbacks);
  if (!head) {
    // A refused status (the only error a callback gives) goes to the page as it is; a transport
    // failure gets its context.
    if (head.error().kind == util::HttpStreamError::Kind::callback) {
      return std::unexpected(std::move(head.error().text));
    }
    return std::unexpected("The update download failed: " + head.error().text);
  }
  return package;
}

// Only test builds read the overrides: elsewhere the release address and the key that decides
// which code gets installed come from the build alone.
std::optional<std::string> environment_value([[maybe_unused]] const char* name) {
  if (!VLM_UPDATE_TEST_OVERRIDES) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

UpdateSettings deployment_update_settings() {
  UpdateSettings settings;
  settings.endpoints = {environment_value("VELMARINTH_UPDATE_ENDPOINT")
                            .value_or(std::string("https://") + VLM_UPDATE_HOST + "/latest.json")};
  settings.pubkey = environment_value("VELMARINTH_UPDATE_PUBKEY").value_or(VLM_UPDATE_PUBKEY);
  settings.current_version = VLM_APP_VERSION;
  settings.target = std::string(current_update_target());
  return settings;
}

Json to_json(const UpdateInfo& info) {
  Json json = Json::object();
  json["version"] = info.version;
  json["notes"] = info.notes;
  json["date"] = info.date;
  return json;
}

Json to_json(const UpdateProgress& progress) {
  Json json = Json::object();
  json["downloaded"] = progress.downloaded;
  json["total"] = progress.total;
  return json;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // Drops a single plus sign: "+42" gives 42, while "++42" fails the digit check below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The loop has already ruled out anything but digits, so what fails here is a number too large
  // for 64 bits, such as 18446744073709551616.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string download_status_error(long status) {
  const auto reason = util::http_reason_phrase(status);
  return fmt::format("`Download request failed with status: {} {}`", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const host::AppHandle& app,
                                                                       const UpdateSettings& settings) {
  auto client = build_client(settings);
  if (!client) return std::unexpected(client.error());

  // Starts as an error only because the type needs a value. build_client has refused an empty
  // endpoint list, so the loop below always overwrites it.
  std::expected<ReleaseDescription, std::string> release = std::unexpected(std::string());
  for (const auto& endpoint : settings.endpoints) {
    release = fetch_release(*client, endpoint);
    // The first usable description decides, even if its version is not newer; later endpoints are
    // only asked after a failure. When all of them fail, the error of the last one is reported.
    if (release) break;
  }
  if (!release) return std::unexpected(release.error());
  // With 1.1.0 running, a release 1.1.0 compares as 0 and counts as no update, and so does 1.0.9.
  if (compare_versions(release->parsed_version, client->current) <= 0) return std::optional<UpdateInfo>();

  PendingRelease found;
  found.version = release->version;
  found.notes = release->notes;
  if (release->date) found.date = format_release_date(*release->date);
  found.package_url = std::move(release->package_url);
  found.signature = std::move(release->signature);
  // Copied out before found is moved into the shared state, since the caller still needs these
  // three fields.
  UpdateInfo info{found.version, found.notes, found.date};

  auto& pending = app.state<PendingUpdate>();
  {
    // Locked only for the store, after the network work is done, so a slow server never blocks
    // another user of the pending release.
    std::lock_guard lock(pending.mutex);
    pending.release = std::move(found);
  }
  return std::optional<UpdateInfo>(std::move(info));
}

std::expected<void, std::string> install_update(const host::AppHandle& app, const UpdateSettings& settings) {
  std::optional<PendingRelease> release;
  {
    auto& pending = app.state<PendingUpdate>();
    std::lock_guard lock(pending.mutex);
    // Taking and clearing happen under one lock, so of two simultaneous installs only one gets the
    // release. Any failure further down leaves nothing pending, and a new check is needed before
    // another try.
    release = std::exchange(pending.release, std::nullopt);
  }
  if (!release) return std::unexpected(std::string(no_update_pending_text));

  auto client = build_client(settings);
  if (!client) return std::unexpected(client.error());

  // The package stays in memory from download to unpacking, so the bytes that are verified are
  // exactly the bytes that are installed.
  auto package = download_package(app, *client, *release);
  if (!package) return std::unexpected(package.error());
  // Nothing is unpacked before the signature holds.
  if (auto verified = verify_minisign(*package, release->signature, client->key); !verified) {
    return std::unexpected(verified.error());
  }

  InstallTarget target{settings.install_dir, settings.executable_name};
  if (target.install_dir.empty() || target.executable_name.empty()) {
    auto running = running_install_target();
    if (!running) return std::unexpected(running.error());
    // Each empty field is filled on its own. For a process running from /opt/app/tool with only
    // the name configured, the folder becomes /opt/app and the configured name stays.
    if (target.install_dir.empty()) target.install_dir = running->install_dir;
    if (target.executable_name.empty()) target.executable_name = running->executable_name;
  }
  auto executable = install_package_tree(*package, target);
  if (!executable) return std::unexpected(executable.error());
  package->clear();
  package->shrink_to_fit();

  if (settings.restart) return settings.restart(*executable);
  // The new tree is already in place here. On success the process image is replaced and this call
  // does not return, so a returned value is always an error.
  return restart_into(*executable);
}

Outcome check_for_update_command(const Invocation& invocation) {
  auto found = check_for_update(invocation.app, deployment_update_settings());
  if (!found) return fail(std::move(found.error()));
  // Null tells the page that no newer release exists, which keeps that case apart from a failed
  // check.
  if (!*found) return Json(nullptr);
  return to_json(**found);
}

// The deployment settings leave the folder, the executable name and the restart hook unset, so
// this replaces the running installation and restarts into it.
Outcome install_update_command(const Invocation& invocation) {
  return to_outcome(install_update(invocation.app, deployment_update_settings()));
}

}  // namespace vlm::app
