// The reading subcommands on an MFS floppy (volume/MFSVolume.h): `ls`
// (flat: MFS keeps its folders only in the Finder's own file), `info` (says
// "MFS"), `check` (MFS volumes are not checked: said as "not checked", never
// as a failure) and `extract`. Each answers only for an image in which an MFS
// volume is found, bare or in a DiskCopy 4.2 image; for any other it answers
// nothing and the HFS command runs.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/CLIExtractCommand.h"
#include "cli/CLIInfoCommand.h"
#include "cli/CLIListCommand.h"

namespace hfs::cli {

std::optional<int> runMFSListCommand(const CLIListRequest& request);
std::optional<int> runMFSInfoCommand(const CLIInfoRequest& request);
std::optional<int> runMFSCheckCommand(const std::filesystem::path& image);
// Extracts through an HFS copy of the floppy made in a temporary folder (the
// build of an MFS floppy), so that every convention of `extract` applies;
// names longer than an HFS name's 31 bytes are given back to what was
// extracted (where the host cannot hold one, the short name stays, said so).
std::optional<int> runMFSExtractCommand(const CLIExtractRequest& request);

}  // namespace hfs::cli
