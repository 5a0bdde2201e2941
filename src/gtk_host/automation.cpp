/*
 * Wires up two signals in turn: the context announces an automation session, and that session,
 * once it has been given its name and version, asks for a web view through the callback handed in
 * at the start. One hooks object serves as the data of both signals.
 */
#include "gtk_host/automation.hpp"

#include <cstdio>
#include <string>

#include "gtk_host/app_config.hpp"

namespace vlm::gtk_host {

namespace {

struct AutomationHooks {
  std::function<WebKitWebView*()> main_view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationHooks*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(product_name).c_str());
  // Fields the version text lacks stay 0, so "2.5" is announced as 2.5.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(product_version).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context, which is the whole process.
  auto* hooks = new AutomationHooks{std::move(main_view)};
  // The signal holds the hooks as a raw pointer, so they must outlive the sessions that use them.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), hooks);
}

}  // namespace vlm::gtk_host
