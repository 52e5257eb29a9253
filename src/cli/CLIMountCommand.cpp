/*
 * Declares the mount and unmount verbs on the command-line parser and carries out the one that was
 * parsed. Parsing writes straight into the object's fields, and runChosen then reads them, so it
 * must be called after parsing. Mounting goes from cheap checks to costly ones: encoding, FUSE
 * device, opening the image, serving. Failures are printed here and turned into an exit status.
 */
#include "cli/CLIMountCommand.h"

#include <unistd.h>

#include <cstdio>

#include "cli/CLIExitStatus.h"
#include "cli/CLIText.h"
#include "codec/HFSNameEncoding.h"
#include "mount/HFSMountFileSystem.h"
#include "mount/HFSMountSession.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// The exit statuses named here must stay in step with what runMount returns: kExitUsage for an
// encoding that cannot be used, kExitFailure for a missing FUSE device, an image that does not
// open or a failed session.
constexpr const char* kMountFooter =
    "Forks: with appledouble (the default) each item with Finder information or a resource fork has a ._NAME file "
    "beside it, as `folder2hfs build` reads it back; with xattr they are the attributes user.com.apple.FinderInfo "
    "and user.com.apple.ResourceFork, and a resource fork over 64 KiB cannot be read (E2BIG: the kernel's limit).\n"
    "Writing: a file's bytes are kept until it is closed or synced, then committed with the journal; every other "
    "change is committed at once. A killed mount leaves the image as its last commit left it.\n"
    "Exit status: 0 mounted (with -f: served and unmounted); 1 the image or the folder could not be mounted; "
    "2 bad usage.\n";
constexpr const char* kUnmountFooter =
    "Exit status: 0 unmounted, the image complete; 1 DIR is no folder2hfs mount or could not be unmounted; "
    "2 bad usage.\n";

// Lists just the encodings available on this host, so the help offers no name for which the
// conversion is missing.
std::string encodingHelp() {
    std::string names;
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all())
        if (encoding.isAvailable()) names += (names.empty() ? "" : ", ") + encoding.name();
    return "Mac encoding of the volume's names: " + names + " (default: Roman)";
}

}  // namespace

// The parser keeps references to the fields of this object, so the object must stay alive and in
// place until parsing is over. Defaults are the fields' initial values: an option that is not
// given leaves its field untouched.
CLIMountCommand::CLIMountCommand(CLI::App& app) {
    mount_ = app.add_subcommand("mount", "Show the HFS volume of IMAGE as the folder DIR, to read and change with any "
                                         "program, until `folder2hfs unmount DIR`.");
    mount_->add_flag("--read-only", readOnly_, "Refuse every change (a read-only image file mounts so anyway)");
    mount_->add_option("--partition", partition_, "The volume of a disk with several: its number in the map, or its name")
        ->type_name("N");
    // The parser itself refuses any other word, which lets runMount test for `xattr` alone and
    // take everything else as appledouble.
    mount_
        ->add_option("--forks", forks_,
                     "Where resource forks and Finder information show: appledouble (._NAME files, the default) "
                     "or xattr")
        ->check(CLI::IsMember({"appledouble", "xattr"}))
        ->type_name("CONVENTION");
    mount_->add_option("--encoding", encoding_, encodingHelp())->type_name("NAME");
    mount_->add_flag("-f,--foreground", foreground_, "Stay in the foreground until unmounted (default: background once mounted)");
    mount_->add_flag("-d,--debug", debug_, "Trace every request FUSE makes (implies -f)");
    mount_->add_option("IMAGE", image_, "Disk image (bare HFS, Apple partition map or DiskCopy 4.2)")->required();
    mount_->add_option("DIR", directory_, "An empty folder to show the volume in")->required();
    mount_->footer(kMountFooter);

    unmount_ = app.add_subcommand("unmount", "End the mount at DIR; returns once the image is complete.");
    // Shares directory_ with the DIR of mount; a run that uses one verb fills it once.
    unmount_->add_option("DIR", directory_, "The folder an image is mounted at")->required();
    unmount_->footer(kUnmountFooter);
}

// A subcommand converts to true when it was parsed. With neither parsed the result is empty, and
// the caller can try other verbs.
std::optional<int> CLIMountCommand::runChosen() const {
    if (*mount_) return runMount();
    if (*unmount_) return runUnmount();
    return std::nullopt;
}

int CLIMountCommand::runMount() const {
    Error error;
    // The encoding is not checked by the parser, so an unknown or unavailable name is caught here
    // and still counts as bad usage.
    auto encoding = HFSNameEncoding::usableEncodingNamed(encoding_, &error);
    if (!encoding) {
        printError(QWErrorText(error));
        return kExitUsage;
    }
    // Tested before the image is opened, so a host without usable FUSE gets a plain message and
    // the image is not touched.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        printError(QWLocalizedText("MOUNT_NO_FUSE"));
        return kExitFailure;
    }
    // Must come before the image is opened, and lasts until this method returns, because the
    // volume's names are converted in the thread's current encoding while it is served.
    HFSNameEncodingScope scope(*encoding);
    std::error_code ec;
    HFSMountOptions options;
    // The background process leaves the working folder: the paths are absolute.
    options.image = std::filesystem::absolute(image_, ec);
    options.partition = partition_;
    options.readOnly = readOnly_;
    options.forks = forks_ == "xattr" ? HFSMountForks::ExtendedAttributes : HFSMountForks::AppleDouble;
    auto fileSystem = HFSMountFileSystem::fileSystemForImage(options, &error);
    if (!fileSystem) {
        printError(error.description);
        return kExitFailure;
    }
    HFSMountSessionOptions session;
    session.mountPoint = std::filesystem::absolute(directory_, ec);
    // Debug implies foreground, since a background process closes the output the trace would go
    // to.
    session.foreground = foreground_ || debug_;
    session.debug = debug_;
    const bool readOnly = fileSystem->isReadOnly();
    const std::string volume = fileSystem->volumeName();
    // The call returns when serving is over or has failed, while the callback runs once the mount
    // is up. The callback captures locals by reference, which is sound because they outlive the
    // call.
    const bool served = HFSMountSession::serve(*fileSystem, options.image, session, [&] {
        printInfo(QWLocalizedText(readOnly ? "CLI_MOUNTED_READ_ONLY %@ %@ %@" : "CLI_MOUNTED %@ %@ %@",
                                  printableText(volume), printableText(session.mountPoint.string()),
                                  printableText(session.mountPoint.string())));
        // Before the process goes to the background, which closes its output.
        std::fflush(stdout);
    }, &error);
    if (!served) {
        printError(error.description);
        return kExitFailure;
    }
    return kExitSuccess;
}

// Needs neither the encoding nor the image path: the mount is found by its folder alone.
int CLIMountCommand::runUnmount() const {
    Error error;
    if (!HFSMountSession::unmount(directory_, &error)) {
        printError(error.description);
        return kExitFailure;
    }
    return kExitSuccess;
}

}  // namespace hfs::cli
