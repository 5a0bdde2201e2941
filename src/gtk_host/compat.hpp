#pragma once
// The WebKitGTK and GTK versions the host is written for; version differences live here.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The command bridge needs script message handlers with a reply (2.40) and evaluate_javascript.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "The desktop host needs WebKitGTK 2.40 or newer (webkit2gtk-4.1)."
#endif
