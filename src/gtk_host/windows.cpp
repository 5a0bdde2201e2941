/*
 * Builds one GTK window around one web view and turns their signals into calls on the owner's
 * WindowEvents. The constructor wires everything but leaves the window hidden and the page
 * unloaded, so load_page and show come as separate calls. A close normally runs from request_close
 * or the window frame through on_delete, which may veto it, to on_destroy, where the owner deletes
 * the object. The signal handlers are static functions that, where they need the window, get it
 * back from their user data, so the destructor has to disconnect them.
 */
#include "gtk_host/windows.hpp"

namespace vlm::gtk_host {

// The two about: addresses are compared whole, so "about:blank#top" does not match them.
bool navigation_allowed(std::string_view uri) {
  return is_app_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// `config` is kept as a reference and `events` as a pointer, so both must outlive the window;
// `options` is read only during construction.
AppWindow::AppWindow(const WindowConfig& config, std::uint64_t webview_id, const WindowOptions& options,
                     const WindowEvents* events)
    : config_(config), webview_id_(webview_id), events_(events) {
  window_ = retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = window_.get();
  // The temporary std::string supplies the terminating NUL and lives until the call returns; GTK
  // keeps its own copy.
  gtk_window_set_title(window, std::string(config.title).c_str());
  // The role names the window for the window manager (and for tests looking at the display).
  gtk_window_set_role(window, std::string(config.label).c_str());
  gtk_window_set_default_size(window, config.size.width, config.size.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = config.min_size->width;
    hints.min_height = config.min_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.icon != nullptr) gtk_window_set_icon(window, options.icon);

  content_manager_.reset(webkit_user_content_manager_new());
  // Only the top frame gets the script, ahead of the page's own scripts; nested frames run without
  // it.
  if (config.runs_script && !options.init_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_.get(), script);
    // The content manager holds its own reference to the script by now.
    webkit_user_script_unref(script);
  }
  if (config.runs_script) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), bridge_handler_name,
                                                                           nullptr);
    // The signal detail must equal the registered handler name; for "vlm" it reads
    // "script-message-with-reply-received::vlm".
    const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  }

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  g_object_set(settings.get(), "enable-javascript", config.runs_script ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, nullptr);

  // The context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", options.context, "user-content-manager", content_manager_.get(), "settings",
      settings.get(), "is-controlled-by-automation", options.controlled_by_automation ? TRUE : FALSE, nullptr));
  view_ = retain(view);
  // GTK shrinks a non-resizable window to what its content requests and ignores the default size,
  // so the view has to request the configured size itself.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), config.size.width, config.size.height);

  layout_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // Packed at the end and expanding, the view takes the remaining height, and widgets later packed
  // at the start of layout() sit above it.
  gtk_box_pack_end(layout_, GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(layout_));
  // Shows the contents but not the window, which stays hidden until show().
  gtk_widget_show_all(GTK_WIDGET(layout_));

  // Stays null for other windows, so callers of geometry() must check it.
  if (config.keeps_geometry) geometry_ = std::make_unique<GeometryTracker>(window);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close_request), this);
}

// The tracker holds a bare GtkWindow pointer, so it goes while window_ still keeps the window
// alive. The GTK objects may outlive this one through references held elsewhere; without the
// disconnects their signals would arrive with a dangling `self`.
AppWindow::~AppWindow() {
  geometry_.reset();
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
}

void AppWindow::load_page() { webkit_web_view_load_uri(view_.get(), page_url(config_.page).c_str()); }

void AppWindow::show() { gtk_widget_show(GTK_WIDGET(window_.get())); }

// Presenting also shows a hidden window; the grab then sends key presses to the page.
void AppWindow::focus() {
  gtk_window_present(window_.get());
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

void AppWindow::request_close() {
  // gtk_window_close does nothing for a window never shown (not realized).
  if (gtk_widget_get_realized(GTK_WIDGET(window_.get()))) {
    // Only queues a delete-event: on_delete can still refuse, and the window still exists when
    // this returns.
    gtk_window_close(window_.get());
    return;
  }
  // No delete-event comes on this path, so may_close is not asked and before_close must be called
  // here. The destroy can delete this object through on_destroy, so it has to stay the last
  // statement.
  if (events_->before_close) events_->before_close(label());
  gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

// TRUE keeps the window; FALSE lets GTK destroy it. An unset may_close counts as consent.
// before_close runs while the window still exists, so its geometry can still be read.
gboolean AppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (window.events_->may_close && !window.events_->may_close(window.label())) return TRUE;
  if (window.events_->before_close) window.events_->before_close(window.label());
  return FALSE;
}

void AppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // The owner deletes this window here; nothing may touch it afterwards.
  const std::string label(window.label());
  if (window.events_->closed) window.events_->closed(label);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default.
gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A dropped file or a followed link must not replace the page.
      if (uri == nullptr || !navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // No new windows; links meant for one go to the opener through the page script.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the web view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Returning null gives the page no new view, even if a request for one gets this far.
GtkWidget* AppWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void AppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // The first load commits too, so page_replaced is also called when there was no earlier
  // document.
  if (event == WEBKIT_LOAD_COMMITTED && window.events_->page_replaced)
    window.events_->page_replaced(window.webview_id_);
}

void AppWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // Reported before the reload, whose own commit reports the same id again; the callback must
  // accept both calls.
  if (window.events_->page_replaced) window.events_->page_replaced(window.webview_id_);
  // The application ended the process itself, so the page is not brought back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  g_printerr("[host] the page of window %s stopped unexpectedly; loading it again\n",
             std::string(window.label()).c_str());
  webkit_web_view_reload(view);
}

// TRUE tells WebKit that the reply is taken care of, possibly after this handler returns.
gboolean AppWindow::on_message(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (!window.events_->message) return FALSE;
  window.events_->message(window, body, reply);
  return TRUE;
}

// A page's window.close() takes the same path as request_close, so may_close can refuse it once
// the window is realized.
void AppWindow::on_close_request(WebKitWebView*, gpointer self) { static_cast<AppWindow*>(self)->request_close(); }

}  // namespace vlm::gtk_host
