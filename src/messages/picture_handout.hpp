#pragma once
// Bubble pictures reach the page as addresses of the page scheme, not as data URLs: the page
// asks for an address of one attachment, and the scheme's picture route serves only what was
// handed out, by an unguessable token, never a path the page names.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/app_handle.hpp"
#include "host/page_resource.hpp"

namespace vlm::messages {

struct HandedPicture {
  std::string udid;
  std::string path;
};

// State object: the tokens handed to the page, the oldest forgotten beyond a bound.
class HandedPictures {
 public:
  static constexpr std::size_t kept_tokens = 20'000;

  // A fresh token for the picture; nothing when the system gives no random bytes.
  std::optional<std::string> hand_out(HandedPicture picture);
  std::optional<HandedPicture> find(std::string_view token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, HandedPicture> pictures_;
  std::deque<std::string> order_;  // oldest first
};

// The page-scheme address ("/_picture/<token>", relative to the page) of an attachment's picture
// as a bubble draws it; the path must lie in the opened backup (resolve_attachment_path).
std::expected<std::string, std::string> attachment_picture_address(const host::AppHandle& app, std::string_view udid,
                                                                   std::string_view path);

// Answers a request of the picture route: 404 for a token never handed out (or forgotten), 415
// for a file that gives no picture, else the picture's bytes. Runs on the blocking pool.
void serve_handed_picture(const host::AppHandle& app, std::string_view request_path,
                          host::PageResourceResponder respond);

}  // namespace vlm::messages
