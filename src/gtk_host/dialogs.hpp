#pragma once
// The native dialogs the page asks for: open, save (with overwrite confirmation) and message boxes
// (plain text, answering the label of the button pressed). In test mode they answer from the
// scripted queue instead of showing anything.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "util/json.hpp"

namespace vlm::gtk_host {

class TestMode;

using DialogAnswer = std::function<void(std::expected<Json, std::string>)>;

struct MessageButton {
  std::string shown;   // the button's text
  std::string answer;  // what the page receives when it is pressed
};

struct MessageButtons {
  std::vector<MessageButton> buttons;  // in reading order, the affirmative one last
  std::string close_answer;            // the answer when the box is closed without a button
};

// The `buttons` argument: absent (one OK), a named set ("Ok", "OkCancel", "YesNo",
// "YesNoCancel"), or {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]},
// {"YesNoCancelCustom": [yes, no, cancel]}.
std::expected<MessageButtons, std::string> parse_message_buttons(const Json& buttons);

// The button that Enter presses and that has the focus: the affirmative one, except in a question
// about something that cannot be undone ("destructive": true), where it is the one that closes the
// box without acting.
std::size_t default_button(const MessageButtons& buttons, bool destructive);

class Dialogs {
 public:
  explicit Dialogs(TestMode* test_mode)
      : test_mode_(test_mode), last_folder_(std::make_shared<std::filesystem::path>()) {}

  // Main thread. `answer` is called once, on the main thread, when the user has chosen.
  void open(GtkWindow* parent, const Json& options, DialogAnswer answer) const;
  void save(GtkWindow* parent, const Json& options, DialogAnswer answer) const;
  void message(GtkWindow* parent, const Json& arguments, DialogAnswer answer) const;

 private:
  TestMode* test_mode_;
  // The folder of the last path chosen, where the next dialog opens; for this run only.
  std::shared_ptr<std::filesystem::path> last_folder_;
};

}  // namespace vlm::gtk_host
