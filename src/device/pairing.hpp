#pragma once
// Pairing with a phone. The tool's pairing waits for the Trust answer without end, asking the phone
// again every second, and saves the pair record only once the user taps Trust; so the one child
// waiting for a device is kept until it ends, and what it ended with is what the device's pairing
// state is known to be.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "device/tool_run.hpp"

namespace vlm::device {

// The command that tells whether the phone is paired: an automatic pairing command validates the
// pair record it has before pairing, so a paired phone is never paired again, and an unpaired one
// shows its Trust dialog. It reads the phone's own UDID, a value without anything personal.
std::vector<std::string> pairing_check_arguments(std::string_view udid);

// The INFO record the tool logs once the phone has answered that its Trust dialog is open.
inline constexpr std::string_view pairing_wait_text = "waiting user pairing dialog...";

// "paired", "prompt", "denied", "locked" or "unknown"; never an error. A call while this process's
// pairing child for the device still waits answers "prompt" and starts nothing.
std::string pairing_state(std::string_view udid, std::chrono::milliseconds answer_limit,
                          std::chrono::milliseconds stop_grace);

// What this process last learnt of the device's pairing ("paired", "prompt", "denied", "locked"),
// if anything.
std::optional<std::string> known_pairing(std::string_view udid);

// The sentence a lockdown query of the device gets instead of a child when the device is known not
// to be paired: the tool would only start a pairing of its own and wait for the Trust answer.
std::optional<std::string> unpaired_refusal(std::string_view udid);

// Forgets what is known of devices a listing no longer holds: trust may be reset while a phone is
// away, and plugging it in again shows the Trust dialog anew.
void forget_unlisted(const std::vector<std::string>& listed);

// A query that got its answer proves the device paired.
void note_paired(std::string_view udid);

// Ends every pairing child still waiting and waits for its keeper; runs when the process exits.
void end_pairing_waits();

// The pairing state a finished pairing run stands for: its last ERROR record when it logged one,
// else the last line of a traceback.
std::string pairing_state_of(const ToolOutcome& outcome);

}  // namespace vlm::device
