#pragma once
// Where the model service is and how we prove who we are to it: the origin is a build setting
// (test builds may point it at this machine through VELMARINTH_AI_ORIGIN); the credential is the
// user's own file in the configuration folder, never compiled in and never in settings.json.

#include <filesystem>
#include <optional>
#include <string>

namespace vlm::ai {

// The https origin of the model service, without a trailing "/".
std::string model_service_origin();

// <configuration folder>/ai-credential.
std::optional<std::filesystem::path> credential_path();

// The credential file's text without its final line break; empty when there is no usable file.
// A file that is not a regular file of this user with no group or other permission bits is
// ignored, with one "[ai] …" line on standard error giving the reason (never the content).
std::string read_model_credential();

}  // namespace vlm::ai
