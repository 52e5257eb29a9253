/*
 * Declares the convert subcommand and, once the command line is parsed, turns its texts into
 * options for the library's conversion. The constructor binds each option to a member, and
 * runChosen reads those members, so parsing has to happen between the two. Refusals are sorted by
 * cause: a wrong combination of options is a usage error, a file that cannot be read or converted
 * is a failure.
 */
#include "cli/CLIConvertCommand.h"

#include <CLI/CLI.hpp>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIText.h"
#include "diskimage/HFSImageConversion.h"
#include "support/QWTextTable.h"

namespace hfs::cli {

// The parser keeps references to the members, so this object must stay at its address until
// parsing is over.
CLIConvertCommand::CLIConvertCommand(CLI::App& app) {
    command_ = app.add_subcommand("convert", "Write the HFS volume of IN, byte for byte, in another kind of image.");
    command_->add_option("IN", input_, "Image to read (any kind ls reads)")->required();
    command_->add_option("-o,--output", output_, "Image to write (replaced only once the new one passed its check)")
        ->required()
        ->type_name("OUT");
    // The membership check refuses any other word during parsing; runChosen relies on that when it
    // maps the text.
    command_
        ->add_option("--format", format_,
                     "bare: the volume alone; partitioned: a hard-disk image with an Apple partition map; "
                     "diskcopy: a DiskCopy 4.2 floppy (400K, 720K, 800K or 1440K volumes); dmg: a zlib-compressed "
                     "UDIF image")
        ->required()
        ->check(CLI::IsMember({"bare", "partitioned", "diskcopy", "dmg"}));
    command_->add_option("--driver-from", driverTemplate_,
                         "With --format partitioned: copy the drivers of this hard-disk image made by a Mac's formatter")
        ->type_name("IMAGE");
    command_->add_option("--partition", partition_,
                         "The volume to convert when IN holds several: its number in the partition map (as ls and "
                         "info show it) or its name, as the other commands take --partition")
        ->type_name("N|NAME");
    command_->add_flag("-q,--quiet", quiet_, "Print nothing but errors");
}

std::optional<int> CLIConvertCommand::runChosen() const {
    // The subcommand converts to true only if it was on the command line.
    if (!*command_) return std::nullopt;
    setVerbosity(quiet_ ? CLIVerbosity::Quiet : CLIVerbosity::Normal);
    HFSConvertOptions options;
    // The last arm takes whatever is left, which after the parser's check can only be "bare". A
    // format added to the list above needs an arm here, or it would silently be written as bare.
    options.format = format_ == "partitioned" ? HFSImageFormat::partitioned
                     : format_ == "diskcopy"  ? HFSImageFormat::diskCopy
                     : format_ == "dmg"       ? HFSImageFormat::udif
                                              : HFSImageFormat::bare;
    // Refused before either file is opened, since only a partitioned image has room for drivers.
    if (!driverTemplate_.empty() && options.format != HFSImageFormat::partitioned) {
        printError(QWLocalizedText("DRIVER_TEMPLATE_WITHOUT_MAP"));
        return kExitUsage;
    }
    options.driverTemplate = driverTemplate_;
    options.partition = partition_;
    // A file that is no image gets the sentence ls gives it.
    std::string problem;
    // Called for its sentence alone: the volumes found are not kept, and the conversion gets the
    // path and finds the volume itself.
    if (!volumesInImage(input_, &problem)) {
        printError(problem);
        return kExitFailure;
    }
    Error error;
    if (!HFSConvertImage(input_, output_, options, &error)) {
        printError(QWErrorText(error));
        return kExitFailure;
    }
    printInfo(QWLocalizedText("CLI_CONVERTED %@ %@", quotedPath(output_), quotedPath(input_)));
    return kExitSuccess;
}

}  // namespace hfs::cli
