// Commands of archive and storage management.

#include "app/command_table.hpp"

namespace vlm::app {

namespace {

Outcome no_arguments(const Invocation& invocation) { return not_available(invocation); }

template <const char* Key>
Outcome one_text(const Invocation& invocation) {
  VLM_ARG(value, invocation.args.text(Key));
  (void)value;
  return not_available(invocation);
}

Outcome set_device_location(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(root, invocation.args.text("root"));
  (void)udid;
  (void)root;
  return not_available(invocation);
}

Outcome export_archive(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(dest, invocation.args.text("dest"));
  (void)id;
  (void)dest;
  return not_available(invocation);
}

constexpr char dir_key[] = "dir";
constexpr char root_key[] = "root";
constexpr char udid_key[] = "udid";
constexpr char id_key[] = "id";
constexpr char src_key[] = "src";

constexpr CommandEntry commands[] = {
    {"add_location", ExecutionClass::immediate, one_text<dir_key>},
    {"list_locations", ExecutionClass::immediate, no_arguments},
    {"cloud_sync_hint", ExecutionClass::immediate, one_text<dir_key>},
    {"forget_location", ExecutionClass::immediate, one_text<root_key>},
    {"set_storage_dir", ExecutionClass::immediate, one_text<dir_key>},
    {"get_storage_info", ExecutionClass::immediate, no_arguments},
    {"set_device_location", ExecutionClass::immediate, set_device_location},
    {"set_default_location", ExecutionClass::immediate, one_text<root_key>},
    {"clear_device_location", ExecutionClass::immediate, one_text<udid_key>},
    {"list_device_locations", ExecutionClass::immediate, no_arguments},
    {"list_archives", ExecutionClass::task, no_arguments},
    {"list_known_backups", ExecutionClass::task, no_arguments},
    {"archive_backup", ExecutionClass::task_blocking, one_text<udid_key>},
    {"verify_archive", ExecutionClass::task_blocking, one_text<id_key>},
    {"delete_archive", ExecutionClass::task_blocking, one_text<id_key>},
    {"export_archive", ExecutionClass::task_blocking, export_archive},
    {"import_archive", ExecutionClass::task_blocking, one_text<src_key>},
};

}  // namespace

std::span<const CommandEntry> storage_commands() { return commands; }

}  // namespace vlm::app
