/*
 * Turns the six editing verbs into calls on the library's volume editor. The constructor binds
 * options to members, runChosen picks the verb that was parsed, and its run method validates the
 * values and wraps the change in a function. runEdit then does what the verbs share: open, apply
 * the function, commit, report, close and check. A verb's function returns false to stop before
 * the commit, so several paths or changes given in one command are committed together or not at
 * all.
 */
#include "cli/CLIEditCommands.h"

#include <functional>
#include <tuple>

#include "check/HFSImageChecking.h"
#include "cli/CLIChecker.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIFinderInfoValues.h"
#include "cli/CLIMessages.h"
#include "cli/CLIProgressBar.h"
#include "cli/CLIText.h"
#include "edit/HFSVolumeEditor.h"
#include "support/QWFileInfo.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

using Edit = std::function<bool(HFSVolumeEditor&, Error*)>;

// The flags have no defaults, so a Request has to be filled whole, as requestOf does. Quiet is
// missing because requestOf has turned it into the global verbosity by then.
struct Request {
    std::string image, partition;
    bool force, noCheck;
};

// Opens, edits, commits, says what changed, and checks the volume. The
// progress bar (on a terminal, unless quiet) lives while the edit and its
// commit run; `sourceRoot` is the first host source an add names, so that
// the bar shows its items below it.
int runEdit(const Request& request, const Edit& edit, const std::string& changed,
            const std::filesystem::path& sourceRoot = {}) {
    // One error object serves opening, editing and committing; whichever step fails fills it, and
    // its description is printed once.
    Error error;
    HFSEditOpenOptions options;
    options.partition = request.partition;
    options.force = request.force;
    auto editor = HFSVolumeEditor::editorForImage(request.image, options, &error);
    if (!editor) {
        printError(error.description);
        return kExitFailure;
    }
    {
        // The inner block ends the bar before any result is printed, so that the lines below do
        // not mix with it. The log redirection is declared after the bar and therefore goes first,
        // while the bar it refers to still exists.
        CLIProgressBar bar(verbosity() != CLIVerbosity::Quiet && CLIProgressBar::isStandardErrorATerminal(), sourceRoot);
        bar.setCountingLabel("changing");
        CLILogThroughBar logging(bar);
        if (bar.isEnabled()) {
            editor->setProgressHandler([&bar](const HFSEditProgress& progress) {
                bar.update(HFSBuildProgress{progress.itemsDone, progress.itemsTotal, progress.bytesDone,
                                            progress.bytesTotal, progress.currentItem});
            });
        }
        // The commit runs only when the edit returned true; after a failed edit nothing is
        // committed and the error is the edit's own.
        const bool done = edit(*editor, &error) && editor->commit(&error);
        // The handler holds a reference to the bar, which dies with this block while the editor
        // lives on, so it has to be removed here.
        editor->setProgressHandler({});
        bar.finish(done);
        if (!done) {
            printError(error.description);
            return kExitFailure;
        }
    }
    for (const std::string& note : editor->notes()) printInfo(note);
    for (const std::string& application : editor->applicationsUnknownToFinder())
        printInfo(QWLocalizedText("CLI_EDIT_DESKTOP_STALE %@", printableText(application)));
    printInfo(changed);
    if (request.noCheck) return kExitSuccess;
    // The check needs the volume's place in the file, and only the open editor knows it: these
    // values must be copied before the reset below.
    HFSImageVolume volume;
    volume.offset = editor->volumeOffset();
    volume.length = editor->volumeLength();
    volume.name = editor->volumeName();
    // A bare volume is the whole file, which a platform checker reads as it is.
    std::error_code ec;
    // A volume at offset 0 that is as long as the file is bare; one that starts later, or is
    // followed by more bytes, is treated as a partition. With the error code file_size does not
    // throw: on failure it gives the largest value, which no real length equals, so the volume
    // then counts as a partition.
    volume.isPartition = volume.offset != 0 || volume.length != std::filesystem::file_size(request.image, ec);
    // The check reads a closed, unlocked image, as any other checker would.
    editor.reset();
    // The commit is done by now, so a failed check changes the exit status but does not take the
    // edit back.
    return checkEditedVolume(request.image, volume);
}

}  // namespace

// Positional arguments are filled in the order they are declared, and IMAGE is declared here. Each
// verb must therefore call this before adding its own PATH, SOURCE or FROM, or the image would be
// taken from the wrong place.
void CLIEditCommands::addCommon(CLI::App* command, Common& common, const std::string& imageHelp) {
    command->add_option("--partition", common.partition,
                        "The HFS partition to change when IMAGE has several: its number in the map or its name")
        ->type_name("N|NAME");
    command->add_flag("--force", common.force, "Change a volume that was not cleanly unmounted (check it first)");
    command->add_flag("--no-check", common.noCheck, "Do not check the volume afterwards");
    command->add_flag("-q,--quiet", common.quiet, "Print nothing but errors");
    command->add_option("IMAGE", common.image, imageHelp)->required();
}

// Each verb has its own Common, but some values are shared: mkdir and rm both fill paths_, set and
// bless both fill path_. That works because runChosen runs a single verb. The parser holds
// references to these members, so the object must not move before parsing ends.
CLIEditCommands::CLIEditCommands(CLI::App& app) {
    const std::string image = "Disk image to change (bare HFS, Apple partition map or DiskCopy 4.2)";
    add_ = app.add_subcommand("add", "Add host files and folders (with what they hold) to IMAGE's volume.");
    addCommon(add_, addCommon_, image);
    // Being required, the list holds at least one entry, which runAdd relies on when it takes the
    // first source.
    add_->add_option("SOURCE", sources_, "Files and folders to add")->required();
    add_->add_option("--to", to_, "Folder of the volume to add to, '/' between names (default: the root)");
    add_->add_flag("--replace", replace_, "Replace a file of the same name; add into a folder of the same name");
    add_->add_flag("--no-decode", noDecode_, "Keep MacBinary, BinHex and AppleSingle files as they are");
    add_->add_option("--type-map", typeMap_, "\"extension TYPE CREATOR\" lines over the built-in type table")->type_name("FILE");
    // One pattern per --exclude, gathered over repeats: "--exclude A --exclude B C" gives the
    // patterns A and B and leaves C as a positional argument. Without the limit of one, the option
    // would swallow the sources after it.
    add_->add_option("--exclude", excludes_, "Leave out items whose name matches PATTERN")->type_name("PATTERN")->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    add_->add_flag("--include-all", includeAll_, "Keep the litter other systems leave (.DS_Store, ...)");
    add_->add_flag("--no-sniff", noSniff_,
                   "Leave a file of no extension untyped even when it is plain text (default: as build does, such a "
                   "file whose first 4 KiB are UTF-8 or ASCII text without a zero byte becomes TEXT/ttxt, as a .txt does)");
    add_->add_flag("--rebuild-desktop", rebuildDesktop_,
                   "Remove the Finder's desktop database (Desktop DB and Desktop DF, or Desktop) so that the Finder "
                   "rebuilds it at its next start and knows the applications added");

    mkdir_ = app.add_subcommand("mkdir", "Make folders in IMAGE's volume.");
    mkdir_->add_flag("-p,--parents", parents_, "Make the folders above too, and accept one that is there");
    addCommon(mkdir_, mkdirCommon_, image);
    mkdir_->add_option("PATH", paths_, "Folders to make, '/' between names")->required();

    rm_ = app.add_subcommand("rm", "Remove files or folders from IMAGE's volume.");
    rm_->add_flag("-r,--recursive", recursive_, "Remove folders with everything they hold");
    addCommon(rm_, rmCommon_, image);
    rm_->add_option("PATH", paths_, "Items to remove, '/' between names")->required();

    mv_ = app.add_subcommand("mv", "Move or rename an item of IMAGE's volume.");
    addCommon(mv_, mvCommon_, image);
    mv_->add_option("FROM", from_, "The item")->required();
    mv_->add_option("TO", target_, "A folder to move it into, or its new path")->required();

    set_ = app.add_subcommand("set", "Set an item's Finder information, or (PATH '/') the volume's name.");
    addCommon(set_, setCommon_, image);
    set_->add_option("PATH", path_, "The item, '/' between names; '/' is the root folder")->required();
    // The codes, flags, label and dates are taken as plain text and parsed in runSet, so that a
    // bad value gets a sentence from the text table.
    set_->add_option("--type", type_, "Type code, four characters")->type_name("CODE");
    set_->add_option("--creator", creator_, "Creator code, four characters")->type_name("CODE");
    set_->add_option("--flag", flags_, "Finder flags to set (+) or clear (-): invisible, locked, bundle, custom-icon, "
                                       "stationery, name-locked, alias")->type_name("+F,-F");
    set_->add_option("--label", label_, "Finder label, 0 (none) to 7")->type_name("N");
    set_->add_option("--created", created_, "Creation date, YYYY-MM-DD[ HH:MM[:SS]] local time (1904 to 2040, the dates HFS holds: one outside "
                                      "is set to the nearer end)")->type_name("DATE");
    set_->add_option("--modified", modified_, "Modification date, as --created")->type_name("DATE");
    set_->add_option("--name", name_, "With PATH '/': the volume's new name");

    bless_ = app.add_subcommand("bless", "Bless a System Folder of IMAGE's volume, so that a Mac starts up from it.");
    addCommon(bless_, blessCommon_, image);
    bless_->add_option("FOLDER", path_, "The folder, '/' between names")->required();
}

// Pairs each subcommand with its method and runs the first one that was parsed; an empty result
// tells the caller that none of these verbs was chosen.
std::optional<int> CLIEditCommands::runChosen() const {
    const std::pair<CLI::App*, int (CLIEditCommands::*)() const> verbs[] = {
        {add_, &CLIEditCommands::runAdd}, {mkdir_, &CLIEditCommands::runMkdir}, {rm_, &CLIEditCommands::runRm},
        {mv_, &CLIEditCommands::runMv},   {set_, &CLIEditCommands::runSet},     {bless_, &CLIEditCommands::runBless}};
    for (const auto& [command, run] : verbs) {
        if (!*command) continue;
        return (this->*run)();
    }
    return std::nullopt;
}

namespace {
// The parameter is `auto` because Common is a private type of the class, which a free function
// cannot name. Setting the verbosity here matters for the order of calls: runEdit reads it to
// decide on the progress bar.
Request requestOf(const auto& common) {
    setVerbosity(common.quiet ? CLIVerbosity::Quiet : CLIVerbosity::Normal);
    return Request{common.image, common.partition, common.force, common.noCheck};
}
// Quotes each path and separates them with commas: a and b give 'a', 'b'. The opening quote makes
// the text non-empty after the first path, even if that path is empty, so the test finds the right
// separator.
std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "'" : ", '") + printableText(path) + "'";
    return text;
}
}  // namespace

// The type map is read before the image is opened, so a map that cannot be used leaves the image
// untouched.
int CLIEditCommands::runAdd() const {
    auto hostOptions = HostItemOptions::optionsWithTypeMapFile(!noDecode_, false, typeMap_);
    if (!hostOptions) {
        printError(QWLocalizedText("CLI_EDIT_BAD_TYPE_MAP %@", typeMap_));
        return kExitFailure;  // a file the command names, as for build (the man page's table)
    }
    HFSEditAddOptions options;
    options.hostOptions = *hostOptions;
    options.hostOptions.excludePatterns = excludes_;
    options.hostOptions.includeAll = includeAll_;
    options.hostOptions.sniffText = !noSniff_;
    options.replace = replace_;
    options.rebuildDesktop = rebuildDesktop_;
    options.renamed = [](const std::filesystem::path&, const std::string& host, const std::string& hfs) {
        printInfo(renameLine(host, hfs, false));
    };
    std::vector<std::filesystem::path> sources(sources_.begin(), sources_.end());
    // Makes each path absolute and then removes dots by text alone, without resolving links: in
    // /home/me, "./a/../b" becomes /home/me/b. The message below still shows the sources as they
    // were typed.
    for (auto& source : sources) source = std::filesystem::absolute(source).lexically_normal();
    // The function refers to locals of this method, which is fine because runEdit calls it before
    // returning. The first source becomes the root below which the bar shows item names.
    return runEdit(requestOf(addCommon_), [&](HFSVolumeEditor& e, Error* error) { return e.addItems(sources, to_, options, error); },
                   QWLocalizedText("CLI_EDIT_ADDED %@ %@", joined(sources_), printableText(to_)), sources.front());
}

// The folders are made in the order given and the first failure ends the loop. For "A B", a
// failure at B means that A is not committed either.
int CLIEditCommands::runMkdir() const {
    return runEdit(requestOf(mkdirCommon_), [&](HFSVolumeEditor& e, Error* error) {
        for (const std::string& path : paths_)
            if (!e.makeFolder(path, parents_, error)) return false;
        return true;
    }, QWLocalizedText("CLI_EDIT_MADE %@", joined(paths_)));
}

// Follows the pattern of runMkdir: one item that cannot be removed stops the verb before the
// commit, so the earlier removals are dropped too.
int CLIEditCommands::runRm() const {
    return runEdit(requestOf(rmCommon_), [&](HFSVolumeEditor& e, Error* error) {
        for (const std::string& path : paths_)
            if (!e.removeItem(path, recursive_, error)) return false;
        return true;
    }, QWLocalizedText("CLI_EDIT_REMOVED %@", joined(paths_)));
}

// Whether the target is a folder to move into or a new path is left to moveItem; nothing is
// decided here.
int CLIEditCommands::runMv() const {
    return runEdit(requestOf(mvCommon_), [&](HFSVolumeEditor& e, Error* error) { return e.moveItem(from_, target_, error); },
                   QWLocalizedText("CLI_EDIT_MOVED %@ %@", printableText(from_), printableText(target_)));
}

// Parses and checks every given value before the image is opened, so a usage error never leaves a
// half-made change. An empty text means that the option was not given, and its field in `info`
// then stays unset.
int CLIEditCommands::runSet() const {
    HFSEditInfo info;
    std::string bad;
    // Prints the sentence and yields the usage status, so that each check below can report and
    // return in one statement.
    auto usage = [](const std::string& key, const std::string& value) {
        printError(QWLocalizedText(key, printableText(value)));
        return kExitUsage;
    };
    // The assignment stores the parsed code and is tested in the same breath: an empty result
    // means that the text was no valid code.
    if (!type_.empty() && !(info.typeCode = parseFourCharCode(type_))) return usage("CLI_EDIT_BAD_CODE %@", type_);
    if (!creator_.empty() && !(info.creatorCode = parseFourCharCode(creator_)))
        return usage("CLI_EDIT_BAD_CODE %@", creator_);
    if (!flags_.empty() && !parseFinderFlags(flags_, info, &bad)) return usage("CLI_EDIT_BAD_FLAG %@", bad);
    if (!label_.empty() && !(info.label = parseLabel(label_))) return usage("CLI_EDIT_BAD_LABEL %@", label_);
    // Notes about dates moved into the range HFS holds are collected, not printed, since the
    // verbosity is set only by requestOf further down; printed here they would ignore -q. A
    // creation date in 1900, for example, is set to the 1904 end and noted.
    std::vector<std::string> clampedNotes;
    // The rows hold pointers, so one loop body reads either text and writes the result straight
    // into the matching field of `info`.
    for (const auto& [text, date, what] : {std::tuple{&created_, &info.created, "CLI_DATE_CREATION"},
                                           std::tuple{&modified_, &info.modified, "CLI_DATE_MODIFICATION"}}) {
        if (text->empty()) continue;
        const auto parsed = parseDate(*text);
        if (!parsed) return usage("CLI_EDIT_BAD_DATE %@", *text);
        *date = parsed->date;
        if (parsed->clamped)
            clampedNotes.push_back(QWLocalizedText("CLI_DATE_CLAMPED %@ %@", printableText(path_), QWLocalizedText(what)));
    }
    // The new name applies to the volume and not to an item, so it is accepted only with the path
    // written exactly as "/".
    if (!name_.empty() && path_ != "/") return usage("CLI_EDIT_NAME_NEEDS_ROOT %@", path_);
    // Tells whether anything besides the name was asked for, so that a plain rename with "/" makes
    // no call to setInfo.
    const bool setsInfo = info.typeCode || info.creatorCode || info.flagsOn || info.flagsOff || info.locked ||
                          info.label || info.created || info.modified;
    // Called ahead of runEdit for its side effect: it sets the verbosity that the notes printed
    // next depend on.
    const Request request = requestOf(setCommon_);
    for (const std::string& note : clampedNotes) printInfo(note);
    // Renaming comes first and the Finder information second, both under one commit: if setInfo
    // fails, the new name is not committed either. When both are given, the closing message
    // mentions only the rename.
    return runEdit(request, [&](HFSVolumeEditor& e, Error* error) {
        if (!name_.empty() && !e.setVolumeName(name_, error)) return false;
        return !setsInfo || e.setInfo(path_, info, error);
    }, name_.empty() ? QWLocalizedText("CLI_EDIT_SET %@", printableText(path_))
                     : QWLocalizedText("CLI_EDIT_RENAMED_VOLUME %@", printableText(name_)));
}

// Uses the path_ that set also fills, here as the folder to bless; whether it can be blessed is
// for the editor to decide.
int CLIEditCommands::runBless() const {
    return runEdit(requestOf(blessCommon_), [&](HFSVolumeEditor& e, Error* error) { return e.blessFolder(path_, error); },
                   QWLocalizedText("CLI_EDIT_BLESSED %@", printableText(path_)));
}

}  // namespace hfs::cli
