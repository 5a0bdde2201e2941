#include "app/dispatcher.hpp"

#include <array>
#include <exception>
#include <memory>
#include <vector>

#include "app/command_table.hpp"

namespace vlm::app {

namespace {

constexpr std::size_t longest_name = 32;

// Commands grouped by name length, so a name of a length no command has costs one index.
struct LengthIndex {
  std::array<std::vector<const CommandEntry*>, longest_name + 1> by_length;
  std::vector<const CommandEntry*> in_order;

  LengthIndex() {
    for (const auto table : {shell_commands(), backup_commands(), message_commands(), storage_commands(),
                             device_commands(), export_commands(), group_commands(), ai_commands()}) {
      for (const auto& entry : table) {
        // A longer name would be unreachable: widen `longest_name`.
        if (entry.name.size() > longest_name) std::terminate();
        by_length[entry.name.size()].push_back(&entry);
        in_order.push_back(&entry);
      }
    }
  }
};

const LengthIndex& index() {
  static const LengthIndex instance;
  return instance;
}

host::CommandAnswer answer_of(Outcome outcome) {
  if (outcome) return {true, outcome->take_text()};
  return {false, util::to_compact_json(outcome.error())};
}

// Runs the handler; nothing it throws reaches the bridge.
host::CommandAnswer run_handler(const CommandEntry& entry, const host::AppHandle& app, const host::CommandCall& call,
                                const AfterAnswer& after_answer) {
  try {
    const Invocation invocation{app, call, ArgReader(call), after_answer};
    return answer_of(entry.handler(invocation));
  } catch (const std::exception& error) {
    return answer_of(fail(call.name + " failed: " + error.what()));
  } catch (...) {
    return answer_of(fail(call.name + " failed."));
  }
}

// Answers the call, then starts what the handler left for after the answer (only when it succeeded).
void run_and_answer(const CommandEntry& entry, const host::AppHandle& app, host::CommandCall& call) {
  AfterAnswer after_answer;
  auto answer = run_handler(entry, app, call, after_answer);
  const bool ok = answer.ok;
  call.respond(std::move(answer));
  if (ok) after_answer.run();
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  if (name.size() > longest_name) return nullptr;
  for (const CommandEntry* entry : index().by_length[name.size()]) {
    if (entry->name == name) return entry;
  }
  return nullptr;
}

std::span<const CommandEntry* const> all_commands() { return index().in_order; }

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(const host::AppHandle& app, host::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->execution == ExecutionClass::immediate) {
    run_and_answer(*entry, app, call);
    return true;
  }
  auto shared = std::make_shared<host::CommandCall>(std::move(call));
  auto work = [entry, app, shared] { run_and_answer(*entry, app, *shared); };
  // Blocking handlers wait on files, child processes or the network; on the growable pool they
  // hold none of the few workers that the other tasks share. Nobody waits for the future: the job
  // answers the call itself.
  if (entry->execution == ExecutionClass::task_blocking || entry->execution == ExecutionClass::task_on_blocking_pool) {
    (void)app.runtime().spawn_blocking(std::move(work));
  } else {
    app.runtime().spawn(std::move(work));
  }
  return true;
}

}  // namespace vlm::app
