#pragma once
// The one entry of every application command from the page.

#include "host/app_handle.hpp"
#include "host/command_call.hpp"

namespace vlm::app {

// True when the name is a command (the call is then answered, now or by its task); false
// otherwise, and the caller answers "Command <name> not found". Never throws.
bool dispatch_command(const host::AppHandle& app, host::CommandCall call);

// The text the host answers for a name that no command has.
std::string command_not_found_text(const std::string& name);

}  // namespace vlm::app
