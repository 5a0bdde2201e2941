#pragma once
// A host without windows, for running commands from tests and from vlm-invoke: events are
// recorded (and optionally printed as lines), window requests are recorded, main-thread jobs run
// at once under one lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app_handle.hpp"
#include "host/host.hpp"

namespace vlm::testing {

class HeadlessHost : public host::Host {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  // Called for every event, in emission order, under the host's lock.
  std::function<void(const Event&)> on_event;

  void show_window(const std::string& label) override { record("show:" + label); }
  void focus_window(const std::string& label) override { record("focus:" + label); }
  void close_window(const std::string& label) override { record("close:" + label); }
  void emit(const std::string& event, const std::string& payload_json) override;
  void allow_asset_folder(const std::filesystem::path& folder) override;
  void run_on_main(std::function<void()> job) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void print_page(const host::WebViewId&, std::function<void(std::expected<void, std::string>)> done) override;
  void print_to_pdf(const host::WebViewId&, const std::filesystem::path&,
                    std::function<void(std::expected<void, std::string>)> done) override;

  std::vector<std::string> window_requests() const;
  std::vector<Event> events() const;
  std::vector<std::filesystem::path> asset_folders() const;
  std::vector<std::string> opened_urls() const;

 private:
  void record(std::string request);

  mutable std::mutex mutex_;
  std::recursive_mutex main_thread_;
  std::vector<std::string> window_requests_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> asset_folders_;
  std::vector<std::string> opened_urls_;
};

// An application handle over a headless host, with the five state objects registered in the
// order of the windowed start.
struct HeadlessApp {
  std::shared_ptr<HeadlessHost> host;
  std::shared_ptr<util::Runtime> runtime;
  std::shared_ptr<host::StateRegistry> states;
  host::AppHandle handle;

  static HeadlessApp create();

  // A task's closure holds a handle too: stop the runtime while this one still owns it, or the last
  // reference could drop on a worker, whose runtime would then have to join itself.
  ~HeadlessApp() {
    if (runtime) runtime->shutdown();
  }
};

}  // namespace vlm::testing
