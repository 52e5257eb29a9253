// Converting an image to another container with the same volume, byte for
// byte: a bare volume, a partitioned disk (Apple partition map, 512-byte
// blocks, drivers copied from a template when given), a DiskCopy 4.2 floppy,
// or a UDIF image (.dmg). The input is any image the volume search reads
// (HFSImageVolumes.h).
//
// What is converted: the volume the options name (by map entry number or
// name, as ls, check, extract and the editor take --partition), or the only one. A .dmg of
// a partitioned disk with no volume named keeps the whole disk (its map and
// drivers with it).
//
// The output is written as a build writes an image: into a hidden temporary
// file beside it, checked (our own checker, in process), and renamed over the
// target only when it passed; otherwise it is removed and the target is left
// as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/QWError.h"

namespace hfs {

enum class HFSImageFormat { bare, partitioned, diskCopy, udif };

struct HFSConvertOptions {
    HFSImageFormat format = HFSImageFormat::bare;
    // A hard-disk image made by a Mac's formatter whose drivers a partitioned output copies.
    std::filesystem::path driverTemplate;
    // The volume to convert: its partition map entry's number or that
    // entry's name, as every command's --partition names it
    // (HFSImageVolumeNamed); empty: the only one.
    std::string partition;
};

// Converts `input` into `output`. False with the error; `output` is then unchanged.
[[nodiscard]] bool HFSConvertImage(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const HFSConvertOptions& options, Error* error = nullptr);

}  // namespace hfs
