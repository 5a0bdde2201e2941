/*
 * Sends `export_pdf` and `print_page` through the dispatcher to a scripted host, so that success,
 * failure, silence and a double report from the web view each get a checked answer. A test sets
 * the script, starts a command and reads the answer from a future that the command's respond
 * callback fills. The flag `pdf_export_in_progress` is shared by the whole process, so each export
 * has to give it back; the fixture checks that after every test. The hold script splits an export
 * in two, which lets a second one arrive while the first is still running.
 */
#include "app/print.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "support/headless_host.hpp"
#include "support/temp_tree.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using Done = std::function<void(std::expected<void, std::string>)>;

// What the scripted host does when asked to print into a PDF file.
enum class PdfScript {
  write_and_succeed,
  succeed_without_file,
  write_empty_and_succeed,
  report_error,
  drop_callback,  // the web view went away: `done` is destroyed uncalled
  report_twice,   // an error, then success: only the first may count
  hold,           // keeps `done` until the test releases it
};

// The mutex covers the recorded calls and the held callback. The script, the error text and the
// print answer are plain members without a lock, so set them while no command is reading them.
class ScriptedPrintHost : public testing::HeadlessHost {
 public:
  PdfScript script = PdfScript::write_and_succeed;
  std::string error_text = "PDF export failed: Printer not found (0x00000001)";
  // Default-constructed, an expected<void> holds success, so `print_page` succeeds unless a test
  // assigns an error.
  std::expected<void, std::string> print_answer;

  void print_page(const host::WebViewId& webview, Done done) override {
    {
      std::lock_guard lock(mutex_);
      print_page_calls_.push_back(webview.window_label);
    }
    // Returning here destroys `done` uncalled, so the command has to notice the silence by itself.
    if (print_answer_dropped_) return;
    // The lock's scope has ended by now, so a callback that leads back into this host cannot
    // deadlock on the mutex.
    done(print_answer);
  }

  void print_to_pdf(const host::WebViewId&, const fs::path& path, Done done) override {
    {
      std::lock_guard lock(mutex_);
      pdf_paths_.push_back(path);
    }
    switch (script) {
      case PdfScript::write_and_succeed:
        // The temporary stream is destroyed at the end of the statement, so the bytes are on file
        // before `done` lets the command look for them.
        std::ofstream(path) << "%PDF-1.4\n";
        done({});
        break;
      case PdfScript::succeed_without_file:
        done({});
        break;
      case PdfScript::write_empty_and_succeed:
        // The braces matter: with parentheses this would declare a variable called `path` instead
        // of opening the file. Opening alone creates a file of zero bytes.
        std::ofstream{path};
        done({});
        break;
      case PdfScript::report_error:
        done(std::unexpected(error_text));
        break;
      case PdfScript::drop_callback:
        break;
      case PdfScript::report_twice:
        done(std::unexpected(error_text));
        // By the second report a good file exists, so a command that listened to it would answer
        // success. The expected failure shows that the first report counted.
        std::ofstream(path) << "%PDF-1.4\n";
        done({});
        break;
      case PdfScript::hold: {
        std::lock_guard lock(mutex_);
        held_ = std::move(done);
        held_path_ = path;
        holding_.notify_all();
        break;
      }
    }
  }

  void drop_print_answer() { print_answer_dropped_ = true; }

  // Waits until an export is held, then completes it with a written file.
  void release_held_export() {
    std::unique_lock lock(mutex_);
    holding_.wait(lock, [&] { return static_cast<bool>(held_); });
    // The callback is taken out under the lock but called after unlocking, since it runs the rest
    // of the command.
    Done done = std::move(held_);
    // A moved-from std::function has an unspecified state. Clearing it makes the wait conditions
    // false again until another export is held.
    held_ = nullptr;
    const fs::path path = held_path_;
    lock.unlock();
    std::ofstream(path) << "%PDF-1.4\n";
    done({});
  }

  // Unlike release_held_export, this leaves the callback in place, so the export is still running
  // when it returns.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    holding_.wait(lock, [&] { return static_cast<bool>(held_); });
  }

  std::vector<fs::path> pdf_paths() const {
    std::lock_guard lock(mutex_);
    return pdf_paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable holding_;
  Done held_;
  fs::path held_path_;
  std::vector<fs::path> pdf_paths_;
  std::vector<std::string> print_page_calls_;
  bool print_answer_dropped_ = false;
};

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<ScriptedPrintHost>();
    auto runtime = util::Runtime::create();
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = std::shared_ptr<util::Runtime>(std::move(*runtime));
    app_.emplace(host_, runtime_, create_state_objects());
  }

  void TearDown() override {
    // The flag is read after the runtime was told to shut down, so an export that ended without
    // freeing it shows up here.
    runtime_->shutdown();
    EXPECT_FALSE(pdf_export_in_progress.load()) << "an export left the flag taken";
  }

  // Starts a command through the dispatcher; the future carries its answer.
  std::future<host::CommandAnswer> start(const std::string& name, Json arguments) {
    // A promise can be moved but not copied; the shared pointer keeps the lambda copyable. If the
    // callback is dropped uncalled, get() throws a broken promise instead of hanging, and a second
    // answer makes set_value throw.
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto answer = promise->get_future();
    host::CommandCall call;
    call.name = name;
    call.arguments = std::move(arguments);
    call.webview = host::WebViewId{7, "main"};
    call.respond = [promise](host::CommandAnswer given) { promise->set_value(std::move(given)); };
    EXPECT_TRUE(dispatch_command(*app_, std::move(call)));
    return answer;
  }

  // Blocks until the command answers, so a command that the host holds must go through start()
  // instead.
  host::CommandAnswer run(const std::string& name, Json arguments) { return start(name, std::move(arguments)).get(); }

  host::CommandAnswer export_to(const fs::path& path) { return run("export_pdf", Json{{"path", path.string()}}); }

  // Answers are JSON text, so an expected message needs the same quotes and escapes: `busy` is
  // compared as `"busy"`.
  static std::string text_json(const std::string& text) { return util::to_compact_json(Json(text)); }

  std::shared_ptr<ScriptedPrintHost> host_;
  std::shared_ptr<util::Runtime> runtime_;
  std::optional<host::AppHandle> app_;
  // Must stay declared before folder_, which is initialised from it.
  vlm::testing::TempTree folder_tree_{"vlm-print"};
  fs::path folder_ = folder_tree_.path();
};

TEST_F(PrintTest, ExportOutcomesAndTheFlagAfterEach) {
  struct Case {
    PdfScript script;
    bool ok;
    std::string json;
  };
  // Has to equal the default error_text of the host, which two of the cases pass through.
  const std::string failure = "PDF export failed: Printer not found (0x00000001)";
  const Case cases[] = {
      {PdfScript::write_and_succeed, true, "null"},
      {PdfScript::succeed_without_file, false, text_json(pdf_never_written_text)},
      {PdfScript::write_empty_and_succeed, false, text_json(pdf_never_written_text)},
      {PdfScript::report_error, false, text_json(failure)},
      {PdfScript::drop_callback, false, text_json(pdf_export_interrupted_text)},
      {PdfScript::report_twice, false, text_json(failure)},
      // Each failure above must have freed the flag for this one.
      {PdfScript::write_and_succeed, true, "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    host_->script = c.script;
    // The seven cases use out-0.pdf to out-6.pdf. With one shared name, the file from the first
    // case would satisfy the check in the second.
    const auto answer = export_to(folder_ / ("out-" + std::to_string(n++) + ".pdf"));
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    EXPECT_EQ(answer.json, c.json);
    EXPECT_FALSE(pdf_export_in_progress.load());
  }
}

TEST_F(PrintTest, AFolderAtThePathIsNotAWrittenPdf) {
  host_->script = PdfScript::succeed_without_file;
  // Something does exist at the path, so a bare existence check would accept it.
  fs::create_directory(folder_ / "a-folder.pdf");
  const auto answer = export_to(folder_ / "a-folder.pdf");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, text_json(pdf_never_written_text));
}

TEST_F(PrintTest, ASecondExportWhileOneRunsIsRefusedAndALaterOneRuns) {
  host_->script = PdfScript::hold;
  auto first = start("export_pdf", Json{{"path", (folder_ / "first.pdf").string()}});
  host_->wait_until_held();

  // The script is still hold, so this call returns because the command refuses before it reaches
  // the host; otherwise it would block here.
  const auto second = export_to(folder_ / "second.pdf");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.json, text_json(pdf_export_busy_text));
  EXPECT_TRUE(pdf_export_in_progress.load()) << "the refusal must leave the running export's flag alone";

  host_->release_held_export();
  const auto first_answer = first.get();
  EXPECT_TRUE(first_answer.ok) << first_answer.json;
  EXPECT_EQ(first_answer.json, "null");

  host_->script = PdfScript::write_and_succeed;
  const auto third = export_to(folder_ / "third.pdf");
  EXPECT_TRUE(third.ok) << third.json;
  // The two recorded paths are those of first.pdf and third.pdf.
  EXPECT_EQ(host_->pdf_paths().size(), 2u) << "the refused export never reached the web view";
}

TEST_F(PrintTest, ThePathReachesTheHostUnchanged) {
  // Accented letters, a dash and an emoji take two, three and four bytes in UTF-8, so a lossy
  // conversion on the way would change the string.
  const fs::path path = folder_ / "Gespräch mit Zoë – 😀.pdf";
  const auto answer = export_to(path);
  EXPECT_TRUE(answer.ok) << answer.json;
  ASSERT_EQ(host_->pdf_paths().size(), 1u);
  EXPECT_EQ(host_->pdf_paths().front().string(), path.string());
  EXPECT_TRUE(fs::exists(path));
}

// The flag itself is checked in TearDown.
TEST_F(PrintTest, AMissingPathIsAnArgumentErrorAndTakesNoFlag) {
  const auto answer = run("export_pdf", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("missing required key path"), std::string::npos) << answer.json;
  EXPECT_TRUE(host_->pdf_paths().empty());
}

TEST_F(PrintTest, PrintPageAnswersNullOnceTheDialogIsAskedFor) {
  const auto answer = run("print_page", Json::object());
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
}

TEST_F(PrintTest, PrintPagePassesTheHostsErrorOn) {
  host_->print_answer = std::unexpected(std::string("No web view to print."));
  const auto answer = run("print_page", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, text_json("No web view to print."));
}

TEST_F(PrintTest, PrintPageWithoutAnAnswerFromTheHostFails) {
  host_->drop_print_answer();
  const auto answer = run("print_page", Json::object());
  EXPECT_FALSE(answer.ok);
  // The host supplied no text in this case, so the command has to bring its own.
  EXPECT_EQ(answer.json, text_json("The print dialog could not be opened."));
}

TEST(PrintTexts, PlatformErrorsCarryTheirCodeInHex) {
  // The code is padded to eight upper-case hex digits, so 0xA becomes 0x0000000A. With an empty
  // message the space before the bracket goes too.
  EXPECT_EQ(platform_error_text("Printer not found", 1), "Printer not found (0x00000001)");
  EXPECT_EQ(platform_error_text("", 0x80070005u), "(0x80070005)");
  EXPECT_EQ(pdf_export_start_failed_text("Invalid page range", 2),
            "PDF export couldn't start: Invalid page range (0x00000002)");
  EXPECT_EQ(pdf_export_failed_text("Error printing to file", 0xAu),
            "PDF export failed: Error printing to file (0x0000000A)");
}

}  // namespace
}  // namespace vlm::app
