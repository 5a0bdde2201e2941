#pragma once
// The temporary files a killed write leaves beside what it would have replaced ("<name>.partial-<hex>",
// see util/atomic_file): beside settings.json and groups.json, in each storage location and in each
// backup and archive folder; and the write test a killed add_location leaves in the folder the
// user chose (".velmarinth-write-test" and its temporary file). Swept at the start of the windowed
// application, in the background, for at most 30 seconds.

#include <filesystem>

#include "host/app_handle.hpp"

namespace vlm::archive {

// Removes this user's regular files named "<name>.partial-<24 hex digits>" in `folder` (not below
// it) that were last changed over a minute ago, so a write still under way elsewhere is left alone;
// only in a folder no other user may write, for elsewhere another user could have renamed a file of
// the user's to such a name (those are left, and named on the error output). The same holds for
// every folder of the sweep below.
void sweep_partial_writes(const std::filesystem::path& folder);

// The sweep over the configuration folder, every connected storage location, and the live
// backups and archives in them, each level opened without following a link (through a link
// nothing is removed). Failures are ignored.
void sweep_leftover_partial_writes(const host::AppHandle& app);

}  // namespace vlm::archive
