#pragma once
// What the page scheme answers from the application besides the compiled-in pages: the pictures
// handed to the page, under one route of the page's own origin.

#include <functional>
#include <string>
#include <string_view>

namespace vlm::host {

// Request paths under this route go to the application, never to the asset table.
inline constexpr std::string_view picture_route = "/_picture/";

struct PageResource {
  int status = 200;  // an HTTP status; anything but 200 carries no body
  std::string content_type;
  std::string bytes;
};

// Called exactly once, from any thread.
using PageResourceResponder = std::function<void(PageResource)>;

}  // namespace vlm::host
