#include "groups/bundle_groups.hpp"

#include <algorithm>
#include <vector>

#include "groups/group_changes.hpp"
#include "groups/groups_file.hpp"
#include "util/text.hpp"

namespace vlm::groups {

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Group* merge_target(std::vector<Group>& groups, const Group& incoming) {
  for (Group& local : groups) {
    if (local.id == incoming.id) return &local;
  }
  for (Group& local : groups) {
    if (bundle_names_match(local.name, incoming.name)) return &local;
  }
  return nullptr;
}

}  // namespace

bool bundle_names_match(std::string_view local, std::string_view incoming) {
  const std::string_view a = util::trim(local);
  const std::string_view b = util::trim(incoming);
  if (a.size() != b.size()) return false;
  return std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

std::optional<std::string> export_groups_json(const host::AppHandle& app) {
  auto groups = load_groups(app);
  if (groups.empty()) return std::nullopt;
  auto bytes = encode_groups_file(GroupsFile{std::move(groups)});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::uint64_t, std::string> merge_bundle_groups(const host::AppHandle& app, std::string_view bytes) {
  auto bundle = parse_groups_file(bytes);
  if (!bundle) return std::unexpected("Bundle's groups.json is invalid: " + bundle.error());
  std::uint64_t appended = 0;
  auto saved = update_groups(app, [&](std::vector<Group>& groups) -> std::expected<void, std::string> {
    for (const Group& incoming : bundle->groups) {
      Group* target = merge_target(groups, incoming);
      if (target == nullptr) {
        groups.push_back(incoming);
        ++appended;
        continue;
      }
      for (const auto& handle : incoming.handles) append_unique(target->handles, handle);
      for (const auto& guid : incoming.group_guids) append_unique(target->group_guids, guid);
      for (const auto& udid : incoming.device_udids) append_unique(target->device_udids, udid);
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return appended;
}

}  // namespace vlm::groups
