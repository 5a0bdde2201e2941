/*
 * Reads, checks and writes the JSON file that stores the groups, and guards it against lost
 * changes. Text comes in through parse_groups_file and goes out through encode_groups_file;
 * load_strict and save_unlocked connect these to the disk and tell a missing file, an unreadable
 * one and an invalid one apart. save_groups and update_groups hold the file lock around that work,
 * while load_groups reads without it.
 */
#include "groups/groups_file.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"

namespace vlm::groups {

namespace fs = std::filesystem;

namespace {

constexpr const char* groups_file_name = "groups.json";
constexpr const char* legacy_file_name = "clients.json";
constexpr const char* invalid_suffix = ".invalid";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// What the application writes: up to 10,000 groups of one object and eight members each, with a
// million handles, GUIDs and UDIDs among them, four levels deep; unknown members of a later
// version are given room to nest.
constexpr std::uint64_t most_groups = 10'000;
constexpr std::uint64_t most_list_entries = 1'000'000;
// Works out to 2 + 90,000 + 1,000,000 = 1,090,002 nodes. Another member in to_json would need the
// 9 raised with it.
constexpr util::JsonLimits groups_file_limits{.max_depth = 16, .max_nodes = 2 + most_groups * 9 + most_list_entries};

// A missing optional member reads as empty text, but one that is present must be a string: a null
// icon is an error, not an empty one.
std::expected<std::string, std::string> text_field(const Json& object, const char* key, bool required) {
  const auto found = object.find(key);
  if (found == object.end()) {
    if (required) return std::unexpected(fmt::format("a group has no `{}`", key));
    return std::string();
  }
  if (!found->is_string()) return std::unexpected(fmt::format("`{}` of a group is not a text", key));
  return found->get<std::string>();
}

// A missing list reads as empty, while a single entry that is not a string fails the whole list.
// Repeated entries are kept as stored.
std::expected<std::vector<std::string>, std::string> list_field(const Json& object, const char* key) {
  std::vector<std::string> list;
  const auto found = object.find(key);
  if (found == object.end()) return list;
  if (!found->is_array()) return std::unexpected(fmt::format("`{}` of a group is not a list", key));
  for (const auto& item : *found) {
    if (!item.is_string()) return std::unexpected(fmt::format("an entry of `{}` is not a text", key));
    list.push_back(item.get<std::string>());
  }
  return list;
}

// What a strict load found.
struct Loaded {
  std::vector<Group> groups;
  bool stored_file_invalid = false;  // groups.json read but did not parse
};

// Any failure here gives an empty list, so a missing or broken old file does not block loading.
// The file is only read; once groups.json has been saved, it is no longer consulted.
std::vector<Group> read_legacy_file(const fs::path& dir) {
  auto bytes = util::read_file(dir / legacy_file_name);
  if (!bytes) return {};
  auto parsed = parse_groups_file(*bytes);
  if (!parsed) return {};
  return std::move(parsed->groups);
}

// clients.json is consulted only when groups.json does not exist at all: a groups.json that merely
// failed to read is an error, so nothing is saved over it.
std::expected<Loaded, std::string> load_strict(const fs::path& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as an existing
  // groups.json. Its read then fails and is reported, instead of the older file being used.
  const auto status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected("Unable to read groups: " + platform::os_error_text(error));
  }
  if (!fs::exists(status)) return Loaded{read_legacy_file(path.parent_path()), false};
  auto bytes = util::read_file(path);
  if (!bytes) return std::unexpected("Unable to read groups: " + bytes.error());
  auto parsed = parse_groups_file(*bytes);
  // Invalid text is not an error: callers go on with an empty list, and the flag makes
  // save_unlocked keep the old bytes.
  if (!parsed) return Loaded{{}, true};
  return Loaded{std::move(parsed->groups), false};
}

// The caller must hold the FileGuard for the path, since checking the current file and replacing
// it are separate steps.
std::expected<void, std::string> save_unlocked(const host::AppHandle& app, const std::vector<Group>& groups) {
  auto path = groups_path(app);
  if (!path) return std::unexpected(path.error());
  // Encoding comes before any write, so groups that cannot be serialized leave the stored file
  // untouched.
  auto bytes = encode_groups_file(GroupsFile{groups});
  if (!bytes) return std::unexpected("Unable to serialize groups: " + bytes.error());
  // What is there now decides whether it may be replaced: an unreadable file never is, an invalid
  // one is kept beside first (replacing an older copy).
  auto current = load_strict(*path);
  if (!current) return std::unexpected(current.error());
  if (current->stored_file_invalid) {
    // Reads the raw bytes again, because load_strict does not hand them back.
    auto old_bytes = util::read_file(*path);
    if (!old_bytes) return std::unexpected("Unable to read groups: " + old_bytes.error());
    fs::path aside = *path;
    aside += invalid_suffix;
    if (auto kept = util::write_file_atomic(aside, *old_bytes); !kept) {
      return std::unexpected("Unable to write groups: " + kept.error());
    }
  }
  if (auto written = util::write_file_atomic(*path, *bytes); !written) {
    return std::unexpected("Unable to write groups: " + written.error());
  }
  return {};
}

}  // namespace

// Writes all eight members, empty ones included, under the keys group_from_json reads back.
void to_json(Json& out, const Group& group) {
  out = Json::object();
  out["id"] = group.id;
  out["name"] = group.name;
  out["color"] = group.color;
  out["icon"] = group.icon;
  out["note"] = group.note;
  out["handles"] = group.handles;
  out["group_guids"] = group.group_guids;
  out["device_udids"] = group.device_udids;
}

// Walks two tables that pair a JSON key with the member it fills, so a new field needs a row here
// and a line in to_json. The first bad field ends the parse. Keys without a row are ignored, and
// so disappear at the next save.
std::expected<Group, std::string> group_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a group is not an object"));
  Group group;
  struct TextField {
    const char* key;
    std::string Group::*field;
    bool required;
  };
  for (const auto& [key, field, required] :
       {TextField{"id", &Group::id, true}, TextField{"name", &Group::name, true},
        TextField{"color", &Group::color, true}, TextField{"icon", &Group::icon, false},
        TextField{"note", &Group::note, false}}) {
    auto text = text_field(value, key, required);
    if (!text) return std::unexpected(text.error());
    group.*field = std::move(*text);
  }
  struct ListField {
    const char* key;
    std::vector<std::string> Group::*field;
  };
  for (const auto& [key, field] : {ListField{"handles", &Group::handles}, ListField{"group_guids", &Group::group_guids},
                                   ListField{"device_udids", &Group::device_udids}}) {
    auto list = list_field(value, key);
    if (!list) return std::unexpected(list.error());
    group.*field = std::move(*list);
  }
  return group;
}

std::expected<GroupsFile, std::string> parse_groups_file(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with(byte_order_mark)) return std::unexpected(std::string("the text starts with a byte-order mark"));
  auto document = util::parse_json(text, util::DuplicateKeys::reject, groups_file_limits);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("the document is not an object"));
  const auto groups = document->find("groups");
  const auto clients = document->find("clients");
  if (groups != document->end() && clients != document->end()) {
    return std::unexpected(std::string("the document holds both `groups` and `clients`"));
  }
  GroupsFile file;
  // Either key may hold the list, in the same shape. encode_groups_file writes only "groups", so a
  // list read under "clients" moves to that key when saved.
  const auto list = groups != document->end() ? groups : clients;
  // With neither key, as in {}, the file is valid and has no groups.
  if (list == document->end()) return file;
  if (!list->is_array()) return std::unexpected(std::string("the group list is not a list"));
  for (const auto& item : *list) {
    auto group = group_from_json(item);
    // One bad group fails the whole file, so a partial list is never taken for the full one and
    // saved back.
    if (!group) return std::unexpected(group.error());
    file.groups.push_back(std::move(*group));
  }
  return file;
}

std::expected<std::string, std::string> encode_groups_file(const GroupsFile& file) {
  Json document = Json::object();
  document["groups"] = Json::array();
  for (const auto& group : file.groups) document["groups"].push_back(Json(group));
  try {
    // The strict handler throws on text that is not valid UTF-8, and the catch turns that into an
    // error value.
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Creates the config folder when it is missing, so even a plain load can create it.
std::expected<fs::path, std::string> groups_path(const host::AppHandle&) {
  const auto dir = platform::app_config_dir();
  if (!dir) return std::unexpected(std::string("Unable to resolve config dir: the home folder is unknown"));
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) return std::unexpected("Unable to create config dir: " + platform::os_error_text(error));
  return *dir / groups_file_name;
}

// Turns every failure into an empty list, so the caller cannot tell it from having no groups. A
// change should not be built on this result; update_groups reports the failure instead.
std::vector<Group> load_groups(const host::AppHandle& app) {
  const auto path = groups_path(app);
  if (!path) return {};
  auto loaded = load_strict(*path);
  if (!loaded) return {};
  return std::move(loaded->groups);
}

// The given list replaces whatever valid list is stored, including changes made since the caller
// loaded it, because the lock covers the save alone.
std::expected<void, std::string> save_groups(const host::AppHandle& app, const std::vector<Group>& groups) {
  auto path = groups_path(app);
  if (!path) return std::unexpected(path.error());
  const util::FileGuard guard(*path);
  return save_unlocked(app, groups);
}

std::expected<std::vector<Group>, std::string> update_groups(const host::AppHandle& app, const GroupsChange& change) {
  auto path = groups_path(app);
  if (!path) return std::unexpected(path.error());
  // Held across load, change and save, so two commands, a command and a bundle merge, or two
  // processes cannot overwrite each other's change.
  const util::FileGuard guard(*path);
  auto loaded = load_strict(*path);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Group> groups = std::move(loaded->groups);
  // The change works on a list in memory, so when it fails nothing has been written.
  if (auto changed = change(groups); !changed) return std::unexpected(changed.error());
  // Uses save_unlocked because the guard is already held. When the groups came from clients.json,
  // this save creates groups.json with them.
  if (auto saved = save_unlocked(app, groups); !saved) return std::unexpected(saved.error());
  return groups;
}

}  // namespace vlm::groups
