#pragma once
// The narrow interface between the core and the desktop host. The core never sees a window
// toolkit: it names windows by label and web views by an opaque id, and the host does the rest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vlm::host {

// Identifies the web view that made a command call. 0 is "no web view" (for example vlm-invoke).
struct WebViewId {
  std::uint64_t value = 0;
  std::string window_label;
};

class Host {
 public:
  virtual ~Host() = default;

  // Window requests; any thread. A missing window is ignored.
  virtual void show_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  virtual void close_window(const std::string& label) = 0;

  // Delivers a named event with a JSON payload (compact JSON text) to every listener of every
  // window, in emission order; any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;

  // Adds a folder (recursively) to the page's file-access scope; any thread.
  virtual void allow_asset_folder(const std::filesystem::path& folder) = 0;

  // Runs `job` on the main (event-loop) thread.
  virtual void run_on_main(std::function<void()> job) = 0;

  // Opens an address with the system's handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // The application's resource folder.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

  // Shows the print dialog of a web view; completes on the main thread.
  virtual void print_page(const WebViewId& webview, std::function<void(std::expected<void, std::string>)> done) = 0;

  // Whether the desktop asks for a dark style; any thread. The host tells the pages when that
  // changes (event "desktop-color-scheme", "dark" or "light").
  virtual bool desktop_prefers_dark() { return false; }

  // The page's own light or dark choice for the native parts (menu bar, dialogs); nothing follows
  // the desktop again. Any thread.
  virtual void set_native_color_scheme(std::optional<bool> /*dark*/) {}

  // Prints a web view's page into a PDF file; completes on the main thread.
  virtual void print_to_pdf(const WebViewId& webview, const std::filesystem::path& path,
                            std::function<void(std::expected<void, std::string>)> done) = 0;
};

}  // namespace vlm::host
