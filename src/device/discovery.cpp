/*
 * Lists the connected iOS devices by running the device tool and turning its JSON into one record
 * per device. list_devices first checks that the usbmuxd service answers, then runs the tool,
 * repeating the run when the connection was lost. The output goes through parse_device_listing
 * into raw entries, and merge_device_list joins the entries that share a UDID. Pairing is filled
 * in last, from what this process already knows, and a failure becomes a message for the user.
 */
#include "device/discovery.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "device/pairing.hpp"
#include "device/tool_run.hpp"
#include "util/text.hpp"

namespace vlm::device {

namespace {

constexpr std::string_view lost_connection_text =
    "Lost connection to the device while scanning. Try unplugging and reconnecting it, or wait a moment and hit "
    "Refresh again.";
// list_devices gives this text when device support is found but the service doesn't answer, and
// the next one when support isn't found.
constexpr std::string_view service_not_answering_text =
    "The usbmuxd service isn't answering yet. Plug in your iOS device (usbmuxd starts when it sees one) or start "
    "usbmuxd, then hit Refresh.";
constexpr std::string_view service_missing_text =
    "Linux needs the usbmuxd service to see your iOS device. Install usbmuxd from your distribution's packages, "
    "then hit Refresh.";

// The members of an entry of the tool's listing that a device record is made of, in the order of
// the record's fields.
constexpr std::array<const char*, 6> raw_device_members = {"UniqueDeviceID", "Identifier",     "DeviceName",
                                                           "ProductType",    "ProductVersion", "ConnectionType"};

// Serves two decisions that have to agree: whether list_devices runs the tool again, and whether
// the final message is the lost-connection text. The match is case-sensitive.
bool names_lost_connection(std::string_view text) {
  return text.find("MuxException") != std::string_view::npos ||
         text.find("socket connection broken") != std::string_view::npos;
}

// These are the vertical bar and the two left corners of a drawn frame. Lines inside or on the
// edge of such a box are passed over when a failure message is picked.
bool starts_with_box_drawing(std::string_view line) {
  for (std::string_view box : {"\u2502", "\u256D", "\u2570"}) {
    if (line.starts_with(box)) return true;
  }
  return false;
}

// Turns the empty string, which a raw entry holds for a value the tool didn't give, into no value.
// merge_device_list relies on this to see which fields another entry may still fill.
std::optional<std::string> nonempty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// All six keys are written on each call, so the reader of the JSON needn't test whether a key
// exists.
Json to_json(const DeviceInfo& device) {
  Json out = Json::object();
  out["udid"] = device.udid;
  out["connection"] = device.connection;
  out["name"] = device.name;
  out["product_type"] = device.product_type;
  out["product_version"] = device.product_version;
  out["paired"] = device.paired;
  return out;
}

// Leaves the pairing field alone; list_devices sets it after merging.
DeviceInfo device_info_from_raw(const RawDevice& raw) {
  DeviceInfo info;
  // The identifier stands in only when the entry has no unique device id. The result is the key
  // that merging and the pairing lookup use.
  info.udid = raw.unique_device_id.empty() ? raw.identifier : raw.unique_device_id;
  // "USB" in any letter case becomes "usb"; anything else, an absent type included, counts as
  // "network".
  info.connection = util::ascii_lowercase(raw.connection_type) == "usb" ? "usb" : "network";
  info.name = nonempty(raw.device_name);
  info.product_type = nonempty(raw.product_type);
  info.product_version = nonempty(raw.product_version);
  return info;
}

// A phone reachable by cable and over the network can be listed twice. For example, a "Network"
// entry without a name followed by a "USB" entry named "Phone", both with the same UDID, gives one
// device with connection "usb" and that name. Devices keep the order in which their UDID first
// appeared.
std::vector<DeviceInfo> merge_device_list(const std::vector<RawDevice>& entries) {
  std::vector<DeviceInfo> result;
  for (const RawDevice& raw : entries) {
    DeviceInfo info = device_info_from_raw(raw);
    auto found = std::find_if(result.begin(), result.end(), [&](const DeviceInfo& d) { return d.udid == info.udid; });
    if (found == result.end()) {
      result.push_back(std::move(info));
      continue;
    }
    // USB wins whichever entry came first; a later network entry never turns it back.
    if (info.connection == "usb") found->connection = "usb";
    // Only gaps are filled, so where two entries disagree the earlier one's value stays.
    if (!found->name) found->name = std::move(info.name);
    if (!found->product_type) found->product_type = std::move(info.product_type);
    if (!found->product_version) found->product_version = std::move(info.product_version);
  }
  return result;
}

// One malformed entry rejects the whole listing instead of being dropped. An empty array is valid
// and gives an empty vector, while [{"Identifier": "A", "DeviceName": null}] gives one entry with
// identifier "A" and its other fields empty.
std::expected<std::vector<RawDevice>, std::string> parse_device_listing(std::string_view json) {
  constexpr std::string_view prefix = "Couldn't parse device list: ";
  // Only the entry members read here may not repeat; the tool's other members are skipped.
  const auto named = [](std::span<const std::string> path, std::string_view key) {
    // The path is that of an object directly inside the top-level array, so a member of the same
    // name nested deeper isn't covered.
    return path.size() == 1 && path[0] == "[]" &&
           std::find(raw_device_members.begin(), raw_device_members.end(), key) != raw_device_members.end();
  };
  auto parsed = util::parse_json(json, named);
  if (!parsed) return std::unexpected(std::string(prefix) + parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string(prefix) + "the listing is not a JSON array.");
  std::vector<RawDevice> entries;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return std::unexpected(std::string(prefix) + "an entry is not a JSON object.");
    RawDevice raw;
    // Must follow the order of raw_device_members, as the loop pairs the two by index. The
    // static_assert compares only the counts, so swapped fields would still compile and land in
    // the wrong place.
    std::string* const fields[] = {&raw.unique_device_id, &raw.identifier,      &raw.device_name,
                                   &raw.product_type,     &raw.product_version, &raw.connection_type};
    static_assert(std::size(fields) == raw_device_members.size());
    for (std::size_t i = 0; i < raw_device_members.size(); ++i) {
      const char* key = raw_device_members[i];
      std::string* field = fields[i];
      auto member = item.find(key);
      // The tool writes null for every value the device did not report: that member is absent.
      if (member == item.end() || member->is_null()) continue;
      if (!member->is_string()) {
        return std::unexpected(std::string(prefix) + "the member " + key + " is not a string.");
      }
      *field = member->get<std::string>();
    }
    entries.push_back(std::move(raw));
  }
  return entries;
}

std::string device_list_failure_message(std::string_view error_output) {
  if (names_lost_connection(error_output)) return std::string(lost_connection_text);
  // Takes the first line that says something and skips blanks, Python warnings and frame lines. If
  // that line parses as a log record, only the record's text is shown; otherwise the line is shown
  // whole.
  for (std::string_view line : lines_last_first(error_output)) {
    if (line.empty() || line.find("NotOpenSSLWarning") != std::string_view::npos ||
        line.find("warnings.warn") != std::string_view::npos || starts_with_box_drawing(line)) {
      continue;
    }
    if (const auto record = parse_log_record(line)) return "Device list failed: " + record->text;
    return "Device list failed: " + std::string(line);
  }
  // Reached when the output was empty or every line was skipped.
  return "Device list failed: Unknown error.";
}

std::expected<std::vector<DeviceInfo>, std::string> list_devices(const ListDevicesOptions& options) {
  if (!device_service_answers(options.support)) {
    return std::unexpected(
        std::string(apple_device_support_present(options.support) ? service_not_answering_text : service_missing_text));
  }
  // Only a lost connection leads to another round; every other outcome returns. With attempts at
  // 3, the tool runs at most three times with two pauses between, and a value of 1 or less still
  // gives one run.
  for (int attempt = 1;; ++attempt) {
    const ToolOutcome outcome = run_device_tool(
        {.arguments = {"usbmux", "list"}, .time_limit = options.time_limit, .error_record_fails = true});
    switch (outcome.kind) {
      case ToolOutcome::Kind::time_out:
        // A time-out is reported as no devices, not as an error. It returns before
        // forget_unlisted, so a slow run isn't taken as proof that the phones are gone.
        return std::vector<DeviceInfo>{};
      case ToolOutcome::Kind::no_run:
        return std::unexpected("Couldn't run pymobiledevice3 (" + outcome.system_error +
                               "). Is it installed / on PATH, or set VELMARINTH_PMD3? " + describe_engine_resolution());
      case ToolOutcome::Kind::failure: {
        // A record the tool logged before exiting 0 speaks for itself; otherwise the whole error output.
        const std::string text = outcome.exit_code == 0 && outcome.error_record
                                     ? *outcome.error_record
                                     : util::utf8_lossy(outcome.standard_error);
        // On the last attempt this test fails even for a lost connection, and the message below
        // then explains it.
        if (attempt < options.attempts && names_lost_connection(text)) {
          std::this_thread::sleep_for(options.retry_pause);
          continue;
        }
        return std::unexpected(device_list_failure_message(text));
      }
      case ToolOutcome::Kind::success: {
        auto entries = parse_device_listing(outcome.standard_output);
        // Output that can't be parsed isn't retried.
        if (!entries) return std::unexpected(std::move(entries.error()));
        auto devices = merge_device_list(*entries);
        // The listing never pairs and names an untrusted phone too (its name is among the values it
        // gives without a session), so only this process's pairing runs tell a paired one.
        std::vector<std::string> listed;
        for (const DeviceInfo& device : devices) listed.push_back(device.udid);
        forget_unlisted(listed);
        // Any other state, "prompt", "denied" and "locked" among them, shows as not paired.
        for (DeviceInfo& device : devices) device.paired = known_pairing(device.udid) == "paired";
        return devices;
      }
    }
  }
}

}  // namespace vlm::device
