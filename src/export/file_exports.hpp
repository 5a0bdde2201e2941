#pragma once
// Single files the page asks for: a text it composed (CSV or plain-text export), an attachment
// copied out of a backup, and a video's poster frame. The command bodies do the quick lookups on
// their own task and hand the file work to the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.hpp"
#include "export/ffmpeg.hpp"
#include "host/app_handle.hpp"

namespace vlm::exporting {

// --- blocking work ---

// Creates or empties the file and writes the bytes unchanged, in place (the save dialog has
// confirmed any overwrite). Error: "Couldn't save the file: <system text>".
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view contents);

// Opens the backup folder with the keys, accepts `path` only inside the backup or its work folder,
// and copies that file byte for byte over `dest`: written beside it and renamed over it, so a
// failure keeps the file it would have replaced (and its permission bits). Errors: those of opening
// and resolving, passed on, "Couldn't save the attachment: <folder> is full: the file needs <size>
// and only <size> is free." and "Couldn't save the attachment: <system text>".
std::expected<void, std::string> copy_attachment_out(const std::filesystem::path& backup_dir,
                                                     std::optional<backup::ClassKeys> keys, std::string_view path,
                                                     const std::filesystem::path& dest);

// The PNG poster frame of the video at `path`, resolved as for copy_attachment_out.
std::expected<std::vector<std::uint8_t>, std::string> video_poster_frame(
    const std::filesystem::path& backup_dir, std::optional<backup::ClassKeys> keys, std::string_view path,
    std::chrono::milliseconds time_limit = poster_frame_time_limit);

// --- the commands ---

std::expected<void, std::string> save_text_file(const host::AppHandle& app, std::string_view path,
                                                std::string_view contents);
std::expected<void, std::string> export_attachment(const host::AppHandle& app, std::string_view id,
                                                   std::string_view path, std::string_view dest);
// "data:image/png;base64,…"
std::expected<std::string, std::string> video_thumbnail(const host::AppHandle& app, std::string_view id,
                                                        std::string_view path);

}  // namespace vlm::exporting
