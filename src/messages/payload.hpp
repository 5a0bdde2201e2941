#pragma once
// The caption of an app message's payload (message.payload_data): a keyed archive whose template
// layout may carry a "caption" text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vlm::messages {

// The text under the first "caption" key of the archive's objects (by reference or in place), or
// none when the payload is not a property list or has no such text.
std::optional<std::string> payload_caption(std::span<const std::uint8_t> payload);

}  // namespace vlm::messages
