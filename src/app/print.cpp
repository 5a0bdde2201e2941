#include "app/print.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

namespace vlm::app {

std::atomic<bool> pdf_export_in_progress{false};

namespace {

using PrintResult = std::expected<void, std::string>;

// The sending end of a one-shot channel, shared by the main-thread job and the host's completion
// callback. The first delivery takes the sender out, so at most one result is ever sent; when the
// last holder goes away without delivering, the waiting side sees a broken promise.
struct ReplySlot {
  std::mutex mutex;
  std::optional<std::promise<PrintResult>> sender;
};

void deliver_result(ReplySlot& slot, PrintResult result) {
  std::optional<std::promise<PrintResult>> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender.swap(slot.sender);
  }
  if (sender) sender->set_value(std::move(result));
}

// Runs `start` on the main thread with a completion callback and waits for what it reports. None
// when every holder of the callback went away without calling it.
template <typename Start>
std::optional<PrintResult> run_on_main_and_wait(host::Host& host, Start start) {
  std::promise<PrintResult> promise;
  auto received = promise.get_future();
  auto slot = std::make_shared<ReplySlot>();
  slot->sender.emplace(std::move(promise));
  // From here on only the job and the callback it hands out hold the slot.
  host.run_on_main([start = std::move(start), slot = std::move(slot)]() mutable {
    start([slot](PrintResult result) { deliver_result(*slot, std::move(result)); });
  });
  try {
    return received.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Clears the export flag however the export ends.
class ExportClaim {
 public:
  ExportClaim() = default;
  ExportClaim(const ExportClaim&) = delete;
  ExportClaim& operator=(const ExportClaim&) = delete;
  ~ExportClaim() { pdf_export_in_progress.store(false); }
};

}  // namespace

std::string platform_error_text(std::string_view description, std::uint32_t code) {
  if (description.empty()) return fmt::format("(0x{:08X})", code);
  return fmt::format("{} (0x{:08X})", description, code);
}

std::string pdf_export_start_failed_text(std::string_view description, std::uint32_t code) {
  return "PDF export couldn't start: " + platform_error_text(description, code);
}

std::string pdf_export_failed_text(std::string_view description, std::uint32_t code) {
  return "PDF export failed: " + platform_error_text(description, code);
}

Outcome print_page_command(const Invocation& invocation) {
  const host::AppHandle app = invocation.app;
  const host::WebViewId webview = invocation.call.webview;
  auto reported =
      run_on_main_and_wait(app.host(), [app, webview](auto done) { app.host().print_page(webview, std::move(done)); });
  if (!reported) return fail("The print dialog could not be opened.");
  return to_outcome(std::move(*reported));
}

Outcome export_pdf_command(const Invocation& invocation) {
  VLM_ARG(path, invocation.args.path("path"));
  if (pdf_export_in_progress.exchange(true)) return fail(pdf_export_busy_text);
  const ExportClaim claim;

  const host::AppHandle app = invocation.app;
  const host::WebViewId webview = invocation.call.webview;
  const std::filesystem::path target(path);
  auto reported = run_on_main_and_wait(
      app.host(), [app, webview, target](auto done) { app.host().print_to_pdf(webview, target, std::move(done)); });
  if (!reported) return fail(pdf_export_interrupted_text);
  if (!*reported) return fail(std::move(reported->error()));

  std::error_code error;
  const auto size = std::filesystem::file_size(target, error);
  if (error || size == 0) return fail(pdf_never_written_text);
  return Json(nullptr);
}

}  // namespace vlm::app
