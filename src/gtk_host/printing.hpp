#pragma once
// Printing a web view's page: the print dialog, or straight into a PDF file without one.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "gtk_host/compat.hpp"

namespace vlm::gtk_host {

using PrintDone = std::function<void(std::expected<void, std::string>)>;

// Opens the print dialog from a main-loop iteration of its own (the dialog runs a nested loop,
// which must not hold up queued answers and events). Main thread.
void open_print_dialog(WebKitWebView* view, GtkWindow* parent);

// Prints the page to `path` as PDF through GTK's file printer (found by its backend, whatever
// name the locale gives it), headlessly. Main thread.
// `done` is called once on the main thread: success after "finished", or the text of "failed" or
// of a start that cannot happen. When the web view goes away mid-print, or the operation ends
// without a report, `done` is dropped uncalled (the command then reports an interruption).
void print_to_pdf_file(WebKitWebView* view, const std::filesystem::path& path, PrintDone done);

}  // namespace vlm::gtk_host
