/*
 * Gives the page an address for a picture in a backup and later answers the request for that
 * address. attachment_picture_address checks the path against the opened backup, files udid and
 * path under a random token and returns the route with the token behind it. serve_handed_picture
 * strips the route, looks the token up and reads the picture on a blocking thread. The two meet
 * only in the app's HandedPictures state, so an address works just as long as its token is kept
 * there.
 */
#include "messages/picture_handout.hpp"

#include <algorithm>
#include <utility>

#include "backup/open_backup.hpp"
#include "messages/attachments.hpp"
#include "messages/picture_header.hpp"
#include "util/fd_io.hpp"

namespace vlm::messages {

namespace {

constexpr std::size_t token_bytes = 16;

// Exactly 32 characters from 0-9 and a-f pass; an upper-case digit or a trailing query string is
// enough to get a 404 without a lookup.
bool is_token(std::string_view text) {
  return text.size() == token_bytes * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> HandedPictures::hand_out(HandedPicture picture) {
  auto token = util::random_hex(token_bytes);
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  pictures_.insert_or_assign(*token, std::move(picture));
  order_.push_back(*token);
  // The 20,001st entry pushes out the front of the queue, from both containers. They change under
  // one lock, which keeps every key of the map in the queue; a key missing there could never be
  // forgotten.
  while (pictures_.size() > kept_tokens && !order_.empty()) {
    pictures_.erase(order_.front());
    order_.pop_front();
  }
  return *token;
}

std::optional<HandedPicture> HandedPictures::find(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto found = pictures_.find(std::string(token));
  if (found == pictures_.end()) return std::nullopt;
  // A copy, so the caller can go on using it after the lock is released and the token forgotten.
  return found->second;
}

std::size_t HandedPictures::size() const {
  std::lock_guard lock(mutex_);
  return pictures_.size();
}

std::expected<std::string, std::string> attachment_picture_address(const host::AppHandle& app, std::string_view udid,
                                                                   std::string_view path) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  auto resolved = backup::resolve_attachment_path(*backup, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto token = app.state<HandedPictures>().hand_out({std::string(udid), std::string(path)});
  if (!token) return std::unexpected(std::string(picture_not_shown));
  return std::string(host::picture_route) + *token;
}

void serve_handed_picture(const host::AppHandle& app, std::string_view request_path,
                          host::PageResourceResponder respond) {
  std::string_view token = request_path;
  if (token.starts_with(host::picture_route)) token.remove_prefix(host::picture_route.size());
  const auto handed = is_token(token) ? app.state<HandedPictures>().find(token) : std::nullopt;
  if (!handed) {
    respond({.status = 404, .content_type = "text/plain", .bytes = {}});
    return;
  }
  try {
    (void)app.runtime().spawn_blocking([app, picture = *handed, respond] {
      // 415 stands until a picture is in hand: a backup that does not open, a missing thumbnail, a
      // type other than image/ and an exception all leave it as it is, and the single respond
      // below sends it.
      host::PageResource answer{.status = 415, .content_type = "text/plain", .bytes = {}};
      try {
        if (auto backup = backup::open_backup(app, picture.udid)) {
          if (auto bytes = attachment_thumbnail_picture(*backup, picture.path, app.runtime())) {
            const auto mime = attachment_mime_type(*bytes);
            if (mime.starts_with("image/")) {
              answer = {.status = 200,
                        .content_type = std::string(mime),
                        .bytes = std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())};
            }
          }
        }
      } catch (...) {
      }
      respond(std::move(answer));
    });
  } catch (...) {
    // When the task cannot be started, the request is answered from here.
    respond({.status = 503, .content_type = "text/plain", .bytes = {}});
  }
}

}  // namespace vlm::messages
