#pragma once
// Printing the calling web view's page: `print_page` opens its print dialog, `export_pdf` prints
// it into a PDF file without a dialog. Only one PDF export runs at a time in the process.
//
// What the host does for them (Host::print_page and Host::print_to_pdf, called on the main thread):
// - print_page calls `done` as soon as the print dialog has been asked for, before it is shown; an
//   error only when the web view cannot be asked (the text reaches the page as it is).
// - print_to_pdf calls `done` once when printing has ended: success, or one of the texts built
//   below. When the web view is gone before the job runs, or printing ends without a report, the
//   host drops `done` without calling it; the command then answers "PDF export was interrupted.".

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_table.hpp"

namespace vlm::app {

inline constexpr const char* pdf_export_busy_text = "A PDF export is already in progress. Give it a moment.";
inline constexpr const char* pdf_export_interrupted_text = "PDF export was interrupted.";
inline constexpr const char* pdf_never_written_text = "The PDF never got written. Try Print and Save as PDF instead.";
inline constexpr const char* pdf_not_written_text =
    "PDF export failed. The file couldn't be written. Is it open in another app?";

// true exactly while one export owns the export.
extern std::atomic<bool> pdf_export_in_progress;

// A platform error as the page sees it: the description, a space and the code as "(0x%08X)";
// the code alone in that form when there is no description.
std::string platform_error_text(std::string_view description, std::uint32_t code);

// The printing could not be started: "PDF export couldn't start: " and the error text.
std::string pdf_export_start_failed_text(std::string_view description, std::uint32_t code);

// The printing reported an error: "PDF export failed: " and the error text.
std::string pdf_export_failed_text(std::string_view description, std::uint32_t code);

Outcome print_page_command(const Invocation& invocation);
Outcome export_pdf_command(const Invocation& invocation);

}  // namespace vlm::app
