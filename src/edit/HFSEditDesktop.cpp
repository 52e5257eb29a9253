// The Finder's desktop database and the applications an edit adds.
//
// The Finder learns an application (a file of type APPL) when it puts it in
// its desktop database: "Desktop DB" and "Desktop DF" at the root since
// System 7, the single resource file "Desktop" before. An application copied
// in past the Finder stays unknown to it (no icon, its documents orphaned)
// until the database is rebuilt. Removing the database makes the Finder build
// it anew, from every file of the volume, the next time it mounts the volume.
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"
#include "macfiles/ResourceMap.h"

namespace hfs {
namespace {

constexpr uint32_t kApplicationType = ResourceType("APPL");

// The database files by name and the creator the Finder gives them, so that
// a user's own file of the same name is never taken for one.
struct DesktopFile {
    const char* name;
    uint32_t creator;
};
constexpr DesktopFile kDesktopFiles[] = {
    {"Desktop DB", ResourceType("DMGR")},
    {"Desktop DF", ResourceType("DMGR")},
    {"Desktop", ResourceType("ERIK")},
};

}  // namespace

bool HFSVolumeEditor::isApplication(const Entry& entry) {
    return !entry.isFolder && entry.file.userInfo.fdType == kApplicationType;
}

std::vector<HFSVolumeEditor::Entry> HFSVolumeEditor::desktopDatabase() {
    std::vector<Entry> found;
    for (const DesktopFile& file : kDesktopFiles) {
        auto entry = lookup(kHFSRootFolderID, hfsName(file.name));
        if (entry && !entry->isFolder && entry->file.userInfo.fdCreator == file.creator) found.push_back(std::move(*entry));
    }
    return found;
}

// After an add: the database goes when asked for, else the applications just
// added are noted as unknown to the Finder when there is a database to miss them.
void HFSVolumeEditor::settleDesktop(const std::vector<std::string>& addedApplications, bool rebuild) {
    if (rebuild) {
        std::string names;
        for (const Entry& entry : desktopDatabase()) {
            names += (names.empty() ? "" : ", ") + HFSSerialization::decodeHFSFilename(entry.name);
            releaseFile(entry);
            removeEntry(entry);
        }
        unknownApplications_.clear();
        if (!names.empty()) notes_.push_back(QWLocalizedText("EDIT_DESKTOP_REMOVED %@", names));
        return;
    }
    if (addedApplications.empty() || desktopDatabase().empty()) return;
    unknownApplications_.insert(unknownApplications_.end(), addedApplications.begin(), addedApplications.end());
}

}  // namespace hfs
