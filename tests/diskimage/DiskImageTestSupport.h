// The small volume the container tests wrap, map and compress: built once by
// our generator from a folder "S" holding one file, and read back by hfsutils
// (HFSImageVolumesTest's TheBaseVolumeIsSound).
#pragma once

#include <memory>
#include <string>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {

inline const std::string kSmallVolumeFile = "inside.txt";
inline const std::string kSmallVolumeContents = "the one file of the volume\n";

// The folder the volume was built from and its image "bare.img" in it.
inline const TempDir& smallVolumeFolder() {
    static const std::unique_ptr<TempDir> folder = [] {
        auto dir = std::make_unique<TempDir>();
        std::filesystem::create_directories(dir->path() / "S");
        writeFile(dir->path() / "S" / kSmallVolumeFile, kSmallVolumeContents);
        Error error;
        if (!buildImage(dir->path() / "S", dir->path() / "bare.img", &error)) dir.reset();
        return dir;
    }();
    return *folder;
}

// The volume's bytes; empty when it could not be built (the test then fails on them).
inline const Bytes& smallVolume() {
    static const Bytes bytes = readFile(smallVolumeFolder().path() / "bare.img");
    return bytes;
}

inline Bytes smallVolumeContents() { return Bytes(kSmallVolumeContents.begin(), kSmallVolumeContents.end()); }

}  // namespace hfs::test
