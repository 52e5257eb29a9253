// Extract... of a contents view: the selected items of an image written into
// a new folder named after their volume, inside a folder the user picks, off
// the main thread; the outcome comes back as one sentence.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hfs {

struct ExtractOutcome {
    bool succeeded = false;
    bool cancelled = false;             // stopped by the control's flag (not succeeded)
    QString message;                    // what the user reads, success or failure
    std::filesystem::path destination;  // the first folder made (succeeded only)
    std::vector<std::filesystem::path> destinations;  // every folder made, one per volume
};

// How far an extraction is: the bytes of both forks of the files written so
// far, of those the catalog says the paths hold.
struct ExtractProgress {
    uint64_t itemsDone = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
};

// What the caller of a background extraction holds: a flag that stops it
// (the file being written is removed, the outcome says "cancelled"), and a
// function told of each item written, on the extracting thread.
struct ExtractControl {
    const std::atomic<bool>* cancelFlag = nullptr;
    std::function<void(const ExtractProgress&)> progress;
};

// Runs on the calling thread. `paths` are the view's HFS paths
// ("Volume:Folder:File"; "Volume:File" on an MFS floppy, whose files are
// extracted through extract/MFSExtractor.h and whose names are Mac OS Roman
// whatever `nameEncoding` says); every item goes into `parentFolder`/<volume name>
// (" 2", " 3", ... when that exists), a new folder, so nothing there is
// replaced. The names of `paths` are read from the catalog in `nameEncoding`
// (HFSNameEncoding's names), the encoding the view listed them in.
// `convention` names how the Mac files are written (HFSExtractConventionNamed's
// names: "appledouble", "macbinary", "applesingle", "xattr", "basilisk").
ExtractOutcome extractPathsOfImage(const std::filesystem::path& image, const QStringList& paths,
                                   const std::filesystem::path& parentFolder,
                                   const std::string& nameEncoding = "Roman",
                                   const std::string& convention = "appledouble",
                                   const ExtractControl& control = {});

// A path as the user knows it: the home folder as "~".
QString homeRelativePath(const std::filesystem::path& path);

}  // namespace hfs
