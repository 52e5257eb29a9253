/*
 * Runs one edit of a disk image from start to end and turns every result into an EditOutcome. The
 * name encoding is put in force first, then the volume's partition is found, the editor opened,
 * the caller's steps run and the result committed. Errors travel through one Error object until
 * they become the outcome's message.
 */
#include "app/EditJob.h"

#include <fcntl.h>
#include <unistd.h>

#include "check/HFSImageChecking.h"
#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

constexpr uint64_t kMapEntrySize = 512;
// Entries 1 to 63 are read, the last one at byte 32256, so the search ends even if the map never
// does.
constexpr uint64_t kMaximumMapEntries = 63;

EditOutcome failed(const Error& error) {
    EditOutcome outcome;
    outcome.result = EditResult::Failed;
    outcome.message = QString::fromStdString(QWErrorText(error));
    return outcome;
}

}  // namespace

std::string partitionChoiceForVolume(const std::filesystem::path& image, uint64_t offset) {
    if (HFSImageLayoutOfFile(image).volumes.size() <= 1) return {};
    // The Apple partition map: one 512-byte entry per block from block 1;
    // the editor names a partition by its entry's number.
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives the same empty choice as a single volume; the editor's
    // own opening then reports what is wrong.
    if (fd < 0) return {};
    std::string choice;
    for (uint64_t entry = 1; entry <= kMaximumMapEntries && choice.empty(); ++entry) {
        uint8_t bytes[kMapEntrySize];
        if (::pread(fd, bytes, sizeof bytes, static_cast<off_t>(entry * kMapEntrySize)) != sizeof bytes) break;
        dpme map{};
        if (!HFSSerialization::loadPartitionMap(map, std::span<const uint8_t>(bytes, sizeof bytes))) break;
        // Widened before multiplying: start block 8388608 gives 4 GiB, which 32 bits cannot hold.
        // An entry starting at block 96 matches offset 49152.
        if (uint64_t{map.physicalStartBlock} * kMapEntrySize == offset) choice = std::to_string(entry);
    }
    ::close(fd);
    return choice;
}

// Only joins: "Folder" and "A:B" give "Folder/A:B", with the ':' left as it is.
std::string editorPath(const QStringList& names) {
    std::string path;
    for (const QString& name : names) {
        if (!path.empty()) path += '/';
        path += name.toStdString();
    }
    return path;
}

EditOutcome runEditJob(const EditJobRequest& request) {
    try {
        Error error;
        std::optional<HFSNameEncoding> encoding = HFSNameEncoding::usableEncodingNamed(request.target.nameEncoding, &error);
        if (!encoding) return failed(error);
        // The paths' names are encoded as the view decoded them.
        HFSNameEncodingScope names(*encoding);
        HFSEditOpenOptions options;
        options.partition = partitionChoiceForVolume(request.target.image, request.target.volumeOffset);
        auto editor = HFSVolumeEditor::editorForImage(request.target.image, options, &error);
        if (!editor) return failed(error);
        editor->setCancelFlag(request.cancelFlag.get());
        if (request.progress) editor->setProgressHandler(request.progress);
        // The && keeps a failed step from being committed.
        const bool done = request.steps(*editor, &error) && editor->commit(&error);
        if (!done) {
            EditOutcome outcome = failed(error);
            // A failure with the flag raised counts as cancelled, though the message stays.
            if (request.cancelFlag && request.cancelFlag->load()) outcome.result = EditResult::Cancelled;
            return outcome;
        }
        EditOutcome outcome;
        outcome.result = EditResult::Done;
        for (const std::string& note : editor->notes()) outcome.notes << QString::fromStdString(note);
        for (const std::string& application : editor->applicationsUnknownToFinder())
            outcome.unknownApplications << QString::fromStdString(application);
        return outcome;
    } catch (const std::exception& exception) {
        Error error;
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "EDIT_INTERNAL %@", exception.what());
        return failed(error);
    }
}

}  // namespace hfs
