#pragma once
// What an app message's payload (message.payload_data) says about it: a keyed archive whose root
// dictionary names the app (`an`) and carries the text the phone shows (`ldtext`), and whose
// layout's `userInfo` dictionary holds the caption and subcaption of the bubble.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vlm::messages {

struct AppPayload {
  std::optional<std::string> name;        // `an`
  std::optional<std::string> text;        // `ldtext`
  std::optional<std::string> caption;     // the layout's caption
  std::optional<std::string> subcaption;  // the layout's subcaption

  bool operator==(const AppPayload&) const = default;
};

// The payload's texts; blank ones count as absent. A payload that is not a property list gives
// nothing. Dictionaries are read as a keyed archive writes them (NS.keys and NS.objects, by
// reference) and as plain property-list dictionaries.
AppPayload read_app_payload(std::span<const std::uint8_t> payload);

}  // namespace vlm::messages
