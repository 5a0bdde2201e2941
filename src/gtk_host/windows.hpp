#pragma once
// The application's windows: a GtkWindow holding one web view each, created from the
// configuration, with the navigation rules that keep every page on the application's origin.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gtk_host/app_config.hpp"
#include "gtk_host/compat.hpp"
#include "gtk_host/gobject_ptr.hpp"
#include "gtk_host/window_state.hpp"

namespace vlm::gtk_host {

// What the window set tells its owner. All on the main thread.
struct WindowEvents {
  // A close request of the window's frame (delete-event); false keeps the window open.
  std::function<bool(std::string_view label)> may_close;
  std::function<void(std::string_view label)> before_close;  // the window is about to go
  std::function<void(std::string_view label)> closed;        // it is gone
  std::function<void(std::uint64_t webview)> page_replaced;  // a new document was committed, or the page died
  // A message to the bridge; the handler keeps its own reference to `reply` if it answers later.
  std::function<void(class AppWindow& window, JSCValue* body, WebKitScriptMessageReply* reply)> message;
};

// The script message handler that carries every call of the page.
inline constexpr const char* bridge_handler_name = "vlm";

struct WindowOptions {
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  std::string init_script;                // injected at document start into pages that run script
  bool controlled_by_automation = false;  // for the main window under WebDriver
};

class AppWindow {
 public:
  AppWindow(const WindowConfig& config, std::uint64_t webview_id, const WindowOptions& options,
            const WindowEvents* events);
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;
  ~AppWindow();

  std::string_view label() const { return config_.label; }
  std::uint64_t webview_id() const { return webview_id_; }
  GtkWindow* window() const { return window_.get(); }
  WebKitWebView* view() const { return view_.get(); }
  GtkBox* layout() const { return layout_; }
  GeometryTracker* geometry() const { return geometry_.get(); }

  void load_page();
  void show();
  void focus();
  // Asks the window to close, as its close button would.
  void request_close();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_close_request(WebKitWebView*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  const WindowConfig& config_;
  std::uint64_t webview_id_;
  const WindowEvents* events_;
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GObjectPtr<WebKitWebView> view_;
  GtkBox* layout_ = nullptr;
  std::unique_ptr<GeometryTracker> geometry_;
};

// True when a navigation to `uri` may replace a page: the application's own pages only.
bool navigation_allowed(std::string_view uri);

}  // namespace vlm::gtk_host
