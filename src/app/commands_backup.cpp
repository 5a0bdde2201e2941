// Commands of backup access: unlocking, the password question and inspection.

#include "app/command_table.hpp"

namespace vlm::app {

namespace {

Outcome unlock_backup(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(password, invocation.args.text("password"));
  (void)udid;
  (void)password;
  return not_available(invocation);
}

Outcome udid_only(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  (void)udid;
  return not_available(invocation);
}

constexpr CommandEntry commands[] = {
    {"unlock_backup", ExecutionClass::task_blocking, unlock_backup},
    {"backup_needs_password", ExecutionClass::task, udid_only},
    {"inspect_backup", ExecutionClass::task, udid_only},
};

}  // namespace

std::span<const CommandEntry> backup_commands() { return commands; }

}  // namespace vlm::app
