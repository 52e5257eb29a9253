// A build from a small tree of host files that the input describes: the
// sidecars of every convention the build reads (AppleDouble ._X and X.rsrc,
// netatalk's .AppleDouble folder, the emulator's .finf and .rsrc folders) and
// files whose contents may be MacBinary, BinHex or AppleSingle. Every fork
// the host listing reports streams exactly its measured length, and the
// volume built from the tree, when the build succeeds, passes our checker.
//
// Input: records of [path byte][length byte][length bytes of contents]; the
// path byte picks one of kPaths (a record for a path already made appends).
#include <fstream>

#include "FuzzSupport.h"
#include "check/HFSChecker.h"
#include "host/HostItem.h"
#include "volume/HFSDiskImage.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPaths[] = {
    "Tree/X",           "Tree/._X",       "Tree/X.rsrc",      "Tree/.AppleDouble/X", "Tree/.finf/X",
    "Tree/.rsrc/X",     "Tree/Y",         "Tree/._Y",         "Tree/.AppleDouble/.Parent",
    "Tree/Sub/Z",       "Tree/Sub/._Z",   "Tree/._Sub",       "Tree/.AppleDouble/Sub", "Tree/Sub/.finf/Z",
    "Tree/Sub/.rsrc/Z", "Tree/Y.bin",     "Tree/W.hqx",       "Tree/V.as",
};

void makeTree(const fs::path& root, const uint8_t* data, size_t size) {
    fs::create_directories(root / "Tree");
    size_t at = 0;
    while (at + 2 <= size) {
        const fs::path file = root / kPaths[data[at] % std::size(kPaths)];
        const size_t length = std::min<size_t>(data[at + 1] * size_t{8}, size - at - 2);
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(data + at + 2), static_cast<std::streamsize>(length));
        at += 2 + length;
    }
}

// Lists `folder` as a build does and streams every fork; false past a depth of 4.
void readFolder(const fs::path& folder, const hfs::HostItemOptions& options, int depth) {
    using namespace hfs;
    if (depth > 4) return;
    auto items = hostItemsInFolder(folder, options);
    if (!items) return;
    for (const HostItem& item : *items) {
        if (item.type == HostItem::Type::Folder) {
            readFolder(item.url, options, depth + 1);
            continue;
        }
        for (const HostForkSource* fork : {&item.dataFork, &item.resourceFork}) {
            auto reader = HostForkReader::open(*fork);
            if (!reader) continue;
            uint8_t buffer[4096];
            uint64_t total = 0;
            try {
                for (size_t n; (n = reader->read(buffer)) > 0;) total += n;
            } catch (const FileHandleException&) {
                continue;
            }
            if (total != fork->length) __builtin_trap();  // the build would copy another length than it sized
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    if (size > 16384) return 0;
    fuzz::QuietLog quiet;
    const fs::path scratch = fuzz::freshScratchFolder();
    makeTree(scratch, data, size);
    HostItemOptions options;
    readFolder(scratch / "Tree", options, 0);

    HFSBuildOptions build;
    Error error;
    const fs::path image = scratch / "tree.img";
    if (!HFSDiskImage::newDiskImageAtURL(image, scratch / "Tree", build, &error)) return 0;  // closed at once
    const HFSCheckResult check = HFSCheckImage(image);
    if (check.verdict != HFSCheckVerdict::valid) __builtin_trap();  // every image we write passes the checker
    return 0;
}
