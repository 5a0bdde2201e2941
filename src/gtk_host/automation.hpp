#pragma once
// WebDriver automation (the --automation switch): WebKitWebDriver starts the application with it
// and drives the main window's page, which is created controlled by automation.

#include <functional>

#include "gtk_host/compat.hpp"

namespace vlm::gtk_host {

inline constexpr const char* automation_switch = "--automation";

// Allows automation on the context. The session's browser name is the product name; new
// browsing contexts the driver asks for are answered with `main_view`'s web view.
void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

}  // namespace vlm::gtk_host
