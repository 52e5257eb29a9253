/*
 * Keeps the one set of image-finding options that the reading commands share, and turns what the
 * library reports about an image file into its volumes or a sentence for the user. The command
 * line's flag is bound to that shared object, so parsing has to be over before imageFindOptions
 * tells the user's choice. Rolling back an interrupted edit is a separate step, to be taken before
 * the contents of the image are read.
 */
#include "cli/CLIImageVolumes.h"

#include <CLI/CLI.hpp>

#include "cli/CLIText.h"
#include "edit/HFSEditJournal.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// The flag added below keeps a reference to a member of this object, so it has to outlive the
// parsing; a local static does. The commands given the flag write to the same member.
HFSImageFindOptions& findOptions() {
    static HFSImageFindOptions options;
    return options;
}

}  // namespace

void addImageReadingOptions(std::initializer_list<CLI::App*> commands) {
    for (CLI::App* command : commands) {
        command->add_flag("--wrapper", findOptions().includeHFSPlusWrappers,
                          "Read the HFS wrapper of an HFS Plus volume (its one note file) instead of refusing it");
    }
}

const HFSImageFindOptions& imageFindOptions() { return findOptions(); }

std::string quotedPath(const std::filesystem::path& path) { return "'" + printableText(path.string()) + "'"; }

bool recoverInterruptedEdit(const std::filesystem::path& image) {
    bool rolledBack = false;
    Error error;
    if (!HFSEditJournal::recoverImage(image, &rolledBack, &error)) {
        printError(QWErrorText(error));
        return false;
    }
    // Success alone is not announced: the message depends on recoverImage having set rolledBack.
    if (rolledBack) printInfo(QWLocalizedText("EDIT_ROLLED_BACK %@", quotedPath(image)));
    return true;
}

std::string layoutProblemText(const std::filesystem::path& image, const HFSImageLayout& layout) {
    if (!layout.problem) return {};
    const std::string quoted = quotedPath(image);
    switch (*layout.problem) {
        case HFSImageLayoutProblem::notFound: return QWLocalizedText("CLI_IMAGE_NOT_FOUND %@", quoted);
        case HFSImageLayoutProblem::isFolder: return QWLocalizedText("CLI_IMAGE_IS_FOLDER %@", quoted);
        case HFSImageLayoutProblem::unreadable:
            return QWLocalizedText("CLI_IMAGE_UNREADABLE %@ %@", quoted, layout.problemText);
        case HFSImageLayoutProblem::hfsPlus: return QWLocalizedText("CLI_HFS_PLUS %@", quoted);
        case HFSImageLayoutProblem::hfsPlusWrapped: return QWLocalizedText("CLI_HFS_PLUS_WRAPPED %@", quoted);
        case HFSImageLayoutProblem::stuffIt: return QWLocalizedText("CLI_STUFFIT_ARCHIVE %@", quoted);
        case HFSImageLayoutProblem::binHex: return QWLocalizedText("CLI_BINHEX_FILE %@", quoted);
        case HFSImageLayoutProblem::ndifForkMissing: return QWLocalizedText("CLI_NDIF_FORK_MISSING %@", quoted);
        case HFSImageLayoutProblem::damaged:
            return QWLocalizedText("CLI_IMAGE_CONTAINER_DAMAGED %@ %@", quoted, layout.problemText);
        case HFSImageLayoutProblem::noHFSPartition: return QWLocalizedText("CLI_NO_HFS_PARTITION %@", quoted);
        // These two share the general sentence after the switch. With no default label, a compiler
        // can warn when a new enumerator is not handled here.
        case HFSImageLayoutProblem::notAFile:
        case HFSImageLayoutProblem::notAnImage: break;
    }
    return QWLocalizedText("CLI_NOT_AN_IMAGE %@", quoted);
}

std::optional<std::vector<HFSImageVolume>> volumesInImage(const std::filesystem::path& image, std::string* problem) {
    HFSImageLayout layout = HFSImageLayoutOfFile(image, imageFindOptions());
    if (layout.problem) {
        *problem = layoutProblemText(image, layout);
        return std::nullopt;
    }
    // A member of a local is not moved by a plain return, hence the explicit move to spare a copy.
    return std::move(layout.volumes);
}

}  // namespace hfs::cli
