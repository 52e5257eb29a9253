// Extract... of a contents view: the selected items of an image written into
// a new folder named after their volume, inside a folder the user picks, off
// the main thread; the outcome comes back as one sentence.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

namespace hfs {

struct ExtractOutcome {
    bool succeeded = false;
    QString message;                    // what the user reads, success or failure
    std::filesystem::path destination;  // the folder made (succeeded only)
};

// Runs on the calling thread. `paths` are the view's HFS paths
// ("Volume:Folder:File"); every item goes into `parentFolder`/<volume name>
// (" 2", " 3", ... when that exists), a new folder, so nothing there is
// replaced. The names of `paths` are read from the catalog in `nameEncoding`
// (HFSNameEncoding's names), the encoding the view listed them in.
// `convention` names how the Mac files are written (HFSExtractConventionNamed's
// names: "appledouble", "macbinary", "applesingle", "xattr", "basilisk").
ExtractOutcome extractPathsOfImage(const std::filesystem::path& image, const QStringList& paths,
                                   const std::filesystem::path& parentFolder,
                                   const std::string& nameEncoding = "Roman",
                                   const std::string& convention = "appledouble");

// A path as the user knows it: the home folder as "~".
QString homeRelativePath(const std::filesystem::path& path);

}  // namespace hfs
