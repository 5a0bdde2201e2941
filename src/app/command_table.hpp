#pragma once
// The application's commands: name, execution class and handler. The dispatcher routes by this.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/args.hpp"
#include "host/app_handle.hpp"
#include "host/command_call.hpp"
#include "util/json.hpp"

namespace vlm::app {

enum class ExecutionClass {
  immediate,               // on the delivering (main) thread, answered before dispatch returns
  task,                    // on a worker of the task runtime
  task_blocking,           // a task whose long work runs on the blocking pool
  task_blocking_detached,  // a task that starts blocking work and answers at once
  task_on_blocking_pool,   // a task run wholly on the blocking pool: it waits on the network
};

// Work a handler starts only once its answer is on its way to the page: answers and events share
// one queue to the page, so whatever events that work sends arrive after the answer.
class AfterAnswer {
 public:
  void then(std::function<void()> work) const { work_ = std::move(work); }
  void run() {
    if (work_) std::exchange(work_, nullptr)();
  }

 private:
  mutable std::function<void()> work_;
};

struct Invocation {
  const host::AppHandle& app;
  const host::CommandCall& call;
  ArgReader args;
  const AfterAnswer& after_answer;
};

// A command's value: a JSON document, or the compact text of one that a long list writes directly
// (util/json_writer.hpp), so that its answer is never built twice.
class AnswerValue {
 public:
  AnswerValue(Json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static AnswerValue written(std::string json_text) {
    AnswerValue answer{Json()};
    answer.text_ = std::move(json_text);
    return answer;
  }

  // The compact JSON text, moved out when it was written directly.
  std::string take_text() {
    if (text_) return std::move(*text_);
    return util::to_compact_json(value_);
  }

 private:
  Json value_;
  std::optional<std::string> text_;
};

// Success: the value. Failure: the error as JSON (a text, or run_backup's record).
using Outcome = std::expected<AnswerValue, Json>;
using Handler = Outcome (*)(const Invocation&);

struct CommandEntry {
  std::string_view name;
  ExecutionClass execution;
  Handler handler;
};

// Each subsystem's commands.
std::span<const CommandEntry> shell_commands();
std::span<const CommandEntry> backup_commands();
std::span<const CommandEntry> message_commands();
std::span<const CommandEntry> storage_commands();
std::span<const CommandEntry> device_commands();
std::span<const CommandEntry> export_commands();
std::span<const CommandEntry> group_commands();
std::span<const CommandEntry> ai_commands();

// Finds a command by exact name: selects by length, then compares bytes.
const CommandEntry* find_command(std::string_view name);

// Every command, in table order.
std::span<const CommandEntry* const> all_commands();

// --- helpers for the handlers ---

inline Outcome fail(std::string text) { return std::unexpected(Json(std::move(text))); }

template <typename T>
Outcome to_outcome(std::expected<T, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(std::move(*result));
}

inline Outcome to_outcome(std::expected<void, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(nullptr);
}

}  // namespace vlm::app

// Takes one decoded argument or answers the call with its argument error. `name` declares a
// variable, which parentheses would not let it do.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VLM_ARG(name, expression)                                                  \
  auto name##_decoded = (expression);                                              \
  if (!name##_decoded) return ::vlm::app::fail(std::move(name##_decoded.error())); \
  auto& name = *name##_decoded
// NOLINTEND(bugprone-macro-parentheses)
