// Getting files back out of an MFS floppy (volume/MFSVolume.h), in every
// convention the HFS extraction has (HFSExtractor.h says what lands where).
//
// MFS is flat and holds only files; the extraction goes through an HFS copy
// of the floppy, built from it as `build` would (generator/HFSItemSource.h's
// MFS items: both forks, type and creator, Finder flags and location, dates,
// the lock), in a folder of its own made with mkdtemp under the system's
// temporary folder (mode 0700, so no other user sees or swaps the copy), and
// removed when the copy object goes, whatever happened (a failure, a cancel).
// The HFS extractor then writes the copy's files, so every convention writes
// an MFS file exactly as it writes an HFS file.
//
// Names: MFS names are Mac OS Roman and hold up to 255 bytes, HFS names 31.
// A longer name is shortened in the copy by the build; once the files are
// written, the extracted file and everything its convention wrote beside it
// (._X, X.bin, X.as, .finf/X, .rsrc/X, .AppleDouble/X) are renamed back to
// the MFS name. Where the host cannot hold that name, the file keeps the
// shortened one and the observer is told (a Renamed event).
//
// Damage: a file whose fork chain cannot be followed (MFSVolume::forkExtents)
// is left out of the copy and reported as Skipped, as is every directory
// entry the volume could not read; the other files come out.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extract/HFSExtractor.h"
#include "support/QWError.h"

namespace hfs {

class MFSVolume;

// The HFS copy of an MFS floppy, in its private temporary folder.
class MFSExtractionCopy {
public:
    MFSExtractionCopy(const MFSExtractionCopy&) = delete;
    MFSExtractionCopy& operator=(const MFSExtractionCopy&) = delete;
    ~MFSExtractionCopy();  // removes the folder and the copy in it

    // Builds the copy of `volume` (read from `image`). Null with the build's
    // error, "MFS_EXTRACT_NO_FOLDER %@ %@" when no private folder can be made,
    // or "EXTRACT_CANCELLED" once `cancelFlag` is raised; nothing is left behind.
    [[nodiscard]] static std::unique_ptr<MFSExtractionCopy> make(const std::filesystem::path& image,
                                                                 const std::shared_ptr<MFSVolume>& volume,
                                                                 const std::atomic<bool>* cancelFlag = nullptr,
                                                                 Error* error = nullptr);

    const std::filesystem::path& hfsImage() const { return hfsImage_; }
    const std::filesystem::path& folder() const { return folder_; }
    // True when the directory or a file's chain could not be read: the copy lacks something.
    bool isDamaged() const { return damaged_; }
    // The name (host form) a file named `name` on the floppy has in the copy.
    std::string copyNameOf(const std::string& name) const;
    // The floppy's name of the copy's file `copyName`.
    std::string floppyNameOf(const std::string& copyName) const;
    // Renames what the extraction wrote into `destination` for each shortened
    // name back to the floppy's name; gives the (floppy name, copy name) pairs
    // the host could not take back, their files left as they are.
    std::vector<std::pair<std::string, std::string>> giveBackNames(const std::filesystem::path& destination) const;

private:
    MFSExtractionCopy() = default;
    std::filesystem::path folder_, hfsImage_;
    bool damaged_ = false;
    std::vector<std::pair<std::string, std::string>> shortened_;  // floppy name, copy name (host forms)
};

class MFSExtractor {
public:
    MFSExtractor() = delete;

    // The totals of what extractFiles(image, names, ...) writes, as the
    // directory tells them (damaged files included). Nothing with the volume's error.
    [[nodiscard]] static std::optional<HFSExtractTotals> totalsOfFiles(const std::filesystem::path& image,
                                                                       const std::vector<std::string>& names,
                                                                       Error* error = nullptr);

    // Writes the files `names` (host forms of their MFS names, as the listing
    // shows them; empty: every file) of the MFS floppy `image` into the
    // folder `destination`, as HFSExtractor::extractItems writes selected
    // items, in options.convention, telling options.observer of each one and
    // stopping once options.cancelFlag is raised. The names are read as Mac
    // OS Roman, whatever options.nameEncoding says. Fails with
    // "MFS_DAMAGED %@" when the volume cannot be read, "EXTRACT_PATH_NOT_FOUND
    // %@" for a name the floppy lacks, or what extractItems fails with.
    [[nodiscard]] static std::optional<HFSExtractSummary> extractFiles(const std::filesystem::path& image,
                                                                      const std::vector<std::string>& names,
                                                                      const std::filesystem::path& destination,
                                                                      const HFSExtractOptions& options,
                                                                      Error* error = nullptr);
};

}  // namespace hfs
