// `folder2hfs check --repair [--dry-run] [--keep-undo] IMAGE` and
// `folder2hfs check --undo-repair IMAGE`, over the repair of
// repair/HFSImageRepair.h.
//
// A repair prints, per volume, the one line of what it changed, then checks
// the image again with the checker `check` uses (the host's when installed,
// else ours). The undo file stays with --keep-undo or when that check does
// not pass, and is removed otherwise.
#pragma once

#include <filesystem>
#include <optional>

namespace CLI {
class App;
}

namespace hfs::cli {

struct CLIRepairRequest {
    bool repair = false;
    bool dryRun = false;
    bool keepUndo = false;
    bool undo = false;
};

// Adds --repair, --dry-run, --keep-undo and --undo-repair to `check`.
void addRepairOptions(CLI::App& check, CLIRepairRequest& request);

// Runs the repair or the undo asked for; nothing when neither was. The exit
// status: 0 mended and passing (or nothing to mend, or a dry run of mendable
// problems), 1 failed (the image is as it was), 2 --dry-run or --keep-undo
// without --repair, 3 a problem it does not mend (nothing changed) or the
// repaired image fails its check, 4 the check after the repair could not run.
std::optional<int> runRepairRequest(const CLIRepairRequest& request, const std::filesystem::path& image);

}  // namespace hfs::cli
