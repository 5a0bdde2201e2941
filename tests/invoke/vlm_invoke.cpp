// vlm-invoke: runs commands through the real dispatcher and runtime without a window.
//   vlm-invoke COMMAND 'JSON-ARGS'   one command; prints its envelope; exit 0 (ok) or 1
//   vlm-invoke                       one request per line on stdin: {"cmd":"…","args":{…}}
//     with "id": not awaited; its answer is printed later with the id, {"id":…,"ok":…}
//     {"await_event":"NAME"}: reads on once such an event has been printed (30 s at most)
// Events emitted meanwhile are printed as {"event":"…","payload":…} lines.

#include <condition_variable>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "support/headless_host.hpp"
#include "util/json.hpp"

namespace {

std::mutex output_mutex;

// Events printed so far by name, and the answers still owed to requests with an id.
std::mutex state_mutex;
std::condition_variable state_changed;
std::map<std::string, int> events_seen;
int answers_owed = 0;

// Writes one line of pieces; a long answer goes out as it is, never copied into a line first.
void print_pieces(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(output_mutex);
  for (const auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_line(std::string_view line) { print_pieces({line}); }

// `lead` opens the line ("{" or "{\"id\":…,"); the envelope's members follow.
void print_envelope(std::string_view lead, const vlm::host::CommandAnswer& answer) {
  print_pieces({lead,
                answer.ok ? std::string_view("\"ok\":true,\"value\":") : std::string_view("\"ok\":false,\"error\":"),
                answer.json, "}"});
}

// Dispatches one call and waits for its answer.
vlm::host::CommandAnswer invoke(const vlm::host::AppHandle& app, const std::string& name, vlm::Json arguments) {
  auto promise = std::make_shared<std::promise<vlm::host::CommandAnswer>>();
  auto future = promise->get_future();
  vlm::host::CommandCall call;
  call.name = name;
  call.arguments = std::move(arguments);
  call.respond = [promise](vlm::host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
  if (!vlm::app::dispatch_command(app, std::move(call))) {
    return {false, vlm::util::to_compact_json(vlm::Json(vlm::app::command_not_found_text(name)))};
  }
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  auto app = vlm::testing::HeadlessApp::create();
  app.host->on_event = [](const vlm::testing::HeadlessHost::Event& event) {
    print_line("{\"event\":" + vlm::util::to_compact_json(vlm::Json(event.name)) +
               ",\"payload\":" + (event.payload_json.empty() ? std::string("null") : event.payload_json) + "}");
    {
      std::lock_guard lock(state_mutex);
      ++events_seen[event.name];
    }
    state_changed.notify_all();
  };

  if (argc >= 2) {
    vlm::Json arguments = vlm::Json::object();
    if (argc >= 3) {
      auto parsed = vlm::util::parse_json(argv[2]);
      if (!parsed) {
        std::fprintf(stderr, "vlm-invoke: the arguments are not JSON: %s\n", parsed.error().c_str());
        return 2;
      }
      arguments = std::move(*parsed);
    }
    const auto answer = invoke(app.handle, argv[1], std::move(arguments));
    print_envelope("{", answer);
    app.runtime->shutdown();
    return answer.ok ? 0 : 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = vlm::util::parse_json(line);
    if (request && request->is_object() && request->contains("await_event") && (*request)["await_event"].is_string()) {
      const std::string name = (*request)["await_event"].get<std::string>();
      std::unique_lock lock(state_mutex);
      state_changed.wait_for(lock, std::chrono::seconds(30), [&] { return events_seen[name] > 0; });
      continue;
    }
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      print_line(R"({"ok":false,"error":"vlm-invoke: a request is {\"cmd\":\"…\",\"args\":{…}}"})");
      continue;
    }
    vlm::Json arguments = request->value("args", vlm::Json::object());
    const std::string name = (*request)["cmd"].get<std::string>();
    if (request->contains("id")) {
      const std::string id = vlm::util::to_compact_json((*request)["id"]);
      {
        std::lock_guard lock(state_mutex);
        ++answers_owed;
      }
      vlm::host::CommandCall call;
      call.name = name;
      call.arguments = std::move(arguments);
      call.respond = [id](vlm::host::CommandAnswer answer) {
        print_envelope("{\"id\":" + id + ",", answer);
        {
          std::lock_guard lock(state_mutex);
          --answers_owed;
        }
        state_changed.notify_all();
      };
      if (!vlm::app::dispatch_command(app.handle, std::move(call))) {
        print_line("{\"id\":" + id + ",\"ok\":false,\"error\":" +
                   vlm::util::to_compact_json(vlm::Json(vlm::app::command_not_found_text(name))) + "}");
        std::lock_guard lock(state_mutex);
        --answers_owed;
      }
      continue;
    }
    print_envelope("{", invoke(app.handle, name, std::move(arguments)));
  }
  {
    std::unique_lock lock(state_mutex);
    state_changed.wait(lock, [] { return answers_owed == 0; });
  }
  app.runtime->shutdown();
  return 0;
}
