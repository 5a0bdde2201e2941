// Commands of the device link and backup engine.

#include "app/command_table.hpp"
#include "device/backup_control.hpp"
#include "device/engine.hpp"

namespace vlm::app {

namespace {

Outcome no_arguments(const Invocation& invocation) { return not_available(invocation); }

Outcome udid_only(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  (void)udid;
  return not_available(invocation);
}

Outcome set_wifi_backups(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(enable, invocation.args.boolean("enable"));
  (void)udid;
  (void)enable;
  return not_available(invocation);
}

Outcome set_backup_encryption(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(enable, invocation.args.boolean("enable"));
  VLM_ARG(password, invocation.args.text("password"));
  (void)udid;
  (void)enable;
  (void)password;
  return not_available(invocation);
}

Outcome run_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  (void)udid;
  // The backup run fails with a record, not a text.
  Json error = Json::object();
  error["kind"] = "unavailable";
  error["message"] = invocation.call.name + " is not available yet.";
  error["retryable"] = false;
  return std::unexpected(std::move(error));
}

Outcome cancel_backup(const Invocation& invocation) {
  device::cancel_running_backup(invocation.app.state<device::BackupControl>());
  return Json(nullptr);
}

Outcome apple_driver_present(const Invocation&) { return Json(device::apple_device_support_present()); }

constexpr CommandEntry commands[] = {
    {"list_devices", ExecutionClass::task, no_arguments},
    {"pairing_state", ExecutionClass::task, udid_only},
    {"get_wifi_backups", ExecutionClass::task, udid_only},
    {"set_wifi_backups", ExecutionClass::task, set_wifi_backups},
    {"get_backup_encryption", ExecutionClass::task, udid_only},
    {"set_backup_encryption", ExecutionClass::task, set_backup_encryption},
    {"run_backup", ExecutionClass::task_blocking, run_backup},
    {"cancel_backup", ExecutionClass::immediate, cancel_backup},
    {"install_apple_driver", ExecutionClass::task, no_arguments},
    {"apple_driver_present", ExecutionClass::immediate, apple_driver_present},
    {"estimate_backup_space", ExecutionClass::task, udid_only},
};

}  // namespace

std::span<const CommandEntry> device_commands() { return commands; }

}  // namespace vlm::app
