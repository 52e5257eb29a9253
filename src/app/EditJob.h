// One edit of an image as the app runs it: open the volume with the
// library's editor (edit/HFSVolumeEditor.h), run the steps, commit, and say
// the outcome in one sentence. Everything here runs on the calling thread
// (the window starts it on the global pool); the steps see the editor only.
//
// The editor's transaction makes every failure and every cancel leave the
// image as it was: nothing reaches the file before the commit, and the commit
// goes through the rollback journal.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "edit/HFSVolumeEditor.h"

namespace hfs {

// Which volume of which image, and the encoding the paths are named in.
struct EditTarget {
    std::filesystem::path image;
    // The volume's byte offset in the image (HFSPartition::offset()); the
    // editor is told its partition map entry when the image has several.
    uint64_t volumeOffset = 0;
    std::string nameEncoding = "Roman";
};

using EditSteps = std::function<bool(HFSVolumeEditor& editor, Error* error)>;

enum class EditResult { Done, Failed, Cancelled };

struct EditOutcome {
    EditResult result = EditResult::Failed;
    QString message;            // the failure, or empty
    QStringList notes;          // the editor's notes, to show after a success
    QStringList unknownApplications;  // applications the desktop database does not know
};

struct EditJobRequest {
    EditTarget target;
    EditSteps steps;
    std::shared_ptr<std::atomic<bool>> cancelFlag;  // may be null
    // Called on the job's thread after each step of progress.
    std::function<void(const HFSEditProgress&)> progress;
};

// Runs the edit. Never throws.
EditOutcome runEditJob(const EditJobRequest& request);

// The editor's partition choice for the volume at `offset`: empty when the
// image holds one HFS volume, else its entry number in the partition map.
std::string partitionChoiceForVolume(const std::filesystem::path& image, uint64_t offset);

// A path of the editor's form ("Folder/File", an HFS '/' as ':') from names
// as the contents view shows them (host form, where ':' stands for '/').
std::string editorPath(const QStringList& names);

}  // namespace hfs
