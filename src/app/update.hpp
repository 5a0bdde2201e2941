#pragma once
// The update client and its two commands: `check_for_update` fetches the release description and
// keeps a newer release in `PendingUpdate`; `install_update` downloads that release's package with
// progress events, verifies its minisign signature, installs it and restarts the application.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/state.hpp"
#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::app {

inline constexpr const char* no_update_pending_text = "No update pending. Check for updates first.";

struct UpdateSettings {
  // The release description's address: HTTPS; in test builds also plain HTTP to a loopback
  // literal (127.0.0.1, ::1).
  std::vector<std::string> endpoints;
  // The minisign public key: Base64 of the key file (see parse_minisign_public_key).
  std::string pubkey;
  std::string current_version;
  std::string target;  // the platform key of the package in the release description

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds check_timeout{std::chrono::seconds(60)};          // the whole description fetch
  std::chrono::milliseconds download_stall_timeout{std::chrono::minutes(2)};  // no byte for this long
  std::size_t max_description_bytes = 1024 * 1024;

  // Where the package goes; empty: the running executable's folder and name.
  std::filesystem::path install_dir;
  std::string executable_name;
  // Starts the installed executable; returns only on failure. Null: replace this process with it.
  std::function<std::expected<void, std::string>(const std::filesystem::path& executable)> restart;
};

// The compiled-in deployment settings: the release description at "https://" + VLM_UPDATE_HOST +
// "/latest.json" and the key VLM_UPDATE_PUBKEY (CMake cache variables). Test builds
// (VLM_UPDATE_TEST_OVERRIDES) take the environment variables VELMARINTH_UPDATE_ENDPOINT (the whole
// address) and VELMARINTH_UPDATE_PUBKEY instead when they are set and not empty.
UpdateSettings deployment_update_settings();

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
Json to_json(const UpdateInfo& info);

// The payload of "update-progress".
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
Json to_json(const UpdateProgress& progress);

// The announced size: an unsigned decimal number, optionally after "+"; none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The text of a download answered outside 200..299, backquotes included.
std::string download_status_error(long status);

// None when the release is not newer than the running version; PendingUpdate is then untouched.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const host::AppHandle& app,
                                                                       const UpdateSettings& settings);

// Takes the pending release and installs it. Returns success only when `settings.restart`
// returned after a successful installation (tests); an error otherwise.
std::expected<void, std::string> install_update(const host::AppHandle& app, const UpdateSettings& settings);

// The command handlers, with the deployment settings.
Outcome check_for_update_command(const Invocation& invocation);
Outcome install_update_command(const Invocation& invocation);

}  // namespace vlm::app
