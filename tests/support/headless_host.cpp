/*
 * Stands in for a host with windows by appending what it is asked to lists guarded by mutex_,
 * which the getters copy out under the same lock. Printing and the resource folder have nothing
 * behind them here, so they answer with an error at once. HeadlessApp::create joins such a host, a
 * runtime and the state objects in one handle.
 */
#include "support/headless_host.hpp"

#include <stdexcept>

#include "app/run.hpp"

namespace vlm::testing {

void HeadlessHost::emit(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload_json});
  // Runs with mutex_ held, and that mutex is not recursive: the callback must not call emit() or a
  // getter of this host.
  if (on_event) on_event(events_.back());
}

void HeadlessHost::allow_asset_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  asset_folders_.push_back(folder);
}

void HeadlessHost::run_on_main(std::function<void()> job) {
  // This lock is recursive, so a job may call run_on_main again on its own thread, and it is
  // separate from mutex_, so a job may also emit events.
  std::lock_guard lock(main_thread_);
  job();
}

std::expected<void, std::string> HeadlessHost::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

std::expected<std::filesystem::path, std::string> HeadlessHost::resource_dir() {
  return std::unexpected(std::string("no resource folder without a window"));
}

void HeadlessHost::print_page(const host::WebViewId&, std::function<void(std::expected<void, std::string>)> done) {
  done(std::unexpected(std::string("No web view to print.")));
}

void HeadlessHost::print_to_pdf(const host::WebViewId&, const std::filesystem::path&,
                                std::function<void(std::expected<void, std::string>)> done) {
  done(std::unexpected(std::string("No web view to print.")));
}

std::vector<std::string> HeadlessHost::window_requests() const {
  std::lock_guard lock(mutex_);
  return window_requests_;
}

std::vector<HeadlessHost::Event> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::filesystem::path> HeadlessHost::asset_folders() const {
  std::lock_guard lock(mutex_);
  return asset_folders_;
}

std::vector<std::string> HeadlessHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void HeadlessHost::record(std::string request) {
  std::lock_guard lock(mutex_);
  window_requests_.push_back(std::move(request));
}

HeadlessApp HeadlessApp::create() {
  auto host = std::make_shared<HeadlessHost>();
  auto runtime = util::Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error());
  std::shared_ptr<util::Runtime> shared_runtime(std::move(*runtime));
  auto states = app::create_state_objects();
  host::AppHandle handle(host, shared_runtime, states);
  // Built directly in the caller's object. A temporary copy would shut the shared runtime down
  // when destroyed.
  return HeadlessApp{host, shared_runtime, states, handle};
}

}  // namespace vlm::testing
