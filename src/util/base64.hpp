#pragma once
// Standard padded Base64 and data URLs, the way images and media reach the page.

#include <span>
#include <string>
#include <string_view>

namespace vlm::util {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// "data:" + mime + ";base64," + Base64 of the bytes.
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace vlm::util
