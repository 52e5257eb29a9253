// folder2hfs: make a classic Mac HFS disk image of a folder, list one, check one.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>

#include "cli/CLIBuildCommand.h"
#include "cli/CLIChecker.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIListCommand.h"
#include "cli/CLIText.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

int runCheckCommand(const std::filesystem::path& image) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec)) {
        printError(QWLocalizedText("FILE_NOT_FOUND", image.string()));
        return kExitFailure;
    }
    std::optional<std::filesystem::path> checker = locateChecker();
    if (!checker) {
        printError(QWLocalizedText("CLI_NO_CHECKER_FOUND"));
        return kExitFailure;
    }
    return checkImage(*checker, std::filesystem::absolute(image)) ? kExitSuccess : kExitCheckFailed;
}

int run(int argc, char** argv) {
    CLI::App app{"Make a classic Mac OS (HFS) disk image of a folder, list one, or check one.\n"
                 "  folder2hfs build -o \"My Disk.img\" \"My Folder\"\n"
                 "  folder2hfs ls -l -R \"My Disk.img\"",
                 "folder2hfs"};
    app.set_version_flag("--version", std::string("folder2hfs ") + FOLDER2HFS_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 the build or the listing failed, 2 bad usage, "
               "3 the image was built but failed its check.");

    CLIBuildRequest build;
    std::string buildSource;
    std::string buildImage;
    bool noDecode = false;
    std::string typeMapFile;
    CLI::App* buildCommand = app.add_subcommand("build", "Build an HFS disk image of SOURCE (a folder or one file).");
    buildCommand->add_option("-o,--output", buildImage, "Image to write (default: SOURCE's name + .img, here)");
    buildCommand->add_flag("--no-check", build.noCheck, "Do not run the HFS checker on the finished image");
    buildCommand->add_flag("-q,--quiet", build.quiet, "No progress bar");
    buildCommand->add_flag("--no-decode", noDecode,
                           "Keep MacBinary, BinHex and AppleSingle files as they are (default: decode them)");
    buildCommand
        ->add_option("--type-map", typeMapFile,
                     "\"extension TYPE CREATOR\" lines that add to and override the built-in type table")
        ->type_name("FILE");
    buildCommand->add_flag("--convert-text", build.convertText,
                           "TEXT files to Mac OS Roman, LF and CR LF line ends to CR");
    std::string sizeText, freeText;
    buildCommand->add_option("--name", build.volumeName, "The volume's name (default: SOURCE's name)");
    buildCommand
        ->add_option("--size", sizeText,
                     "The image's exact size: bytes, or with K, M or G (800K and 1440K are floppy disks, 20M, 1G); "
                     "the rest is free space (default: fitted to SOURCE)")
        ->type_name("SIZE");
    buildCommand
        ->add_option("--free", freeText,
                     "Free space the volume keeps at least after SOURCE: a size as for --size, or N% of SOURCE")
        ->type_name("SIZE|N%");
    buildCommand->add_option("SOURCE", buildSource, "Folder or file to put on the volume")->required();

    CLIListRequest list;
    std::string listImage;
    CLI::App* listCommand = app.add_subcommand("ls", "List a folder of every HFS volume in IMAGE.");
    listCommand->add_flag("-l", list.longFormat, "Kind, type and creator, data and resource fork sizes, date");
    listCommand->add_flag("-R", list.recursive, "List subfolders too");
    listCommand->add_flag("-a", list.all, "Show invisible items and names starting with '.'");
    listCommand->add_option("IMAGE", listImage, "Disk image (bare HFS or Apple partition map)")->required();
    listCommand->add_option("PATH", list.path, "Folder in the volume, '/' between names (an HFS '/' reads ':')");

    std::string checkImagePath;
    CLI::App* checkCommand = app.add_subcommand("check", "Run the HFS checker on IMAGE.");
    checkCommand->add_option("IMAGE", checkImagePath, "Disk image to check")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end parsing with status 0; every other parse failure is bad usage.
        int status = app.exit(e);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    if (*buildCommand) {
        build.source = buildSource;
        build.image = buildImage;
        build.decodeMacFiles = !noDecode;
        build.typeMapFile = typeMapFile;
        if (!sizeText.empty()) {
            auto size = HFSParseByteCount(sizeText);
            if (!size) {
                printError(QWLocalizedText("CLI_BAD_SIZE %@", sizeText));
                return kExitUsage;
            }
            if (auto problem = HFSVolumeSizeProblem(*size)) {
                printError(*problem);
                return kExitUsage;
            }
            build.volumeSize = *size;
        }
        if (!freeText.empty() && !parseFreeSpace(freeText, build.freeSpaceBytes, build.freeSpacePercent)) {
            printError(QWLocalizedText("CLI_BAD_FREE_SPACE %@", freeText));
            return kExitUsage;
        }
        return runBuildCommand(build);
    }
    if (*listCommand) {
        list.image = listImage;
        return runListCommand(list);
    }
    return runCheckCommand(checkImagePath);
}

}  // namespace
}  // namespace hfs::cli

int main(int argc, char** argv) {
    // Nothing may end the program with an exception: every failure is a message and a status.
    try {
        return hfs::cli::run(argc, argv);
    } catch (const std::bad_alloc&) {
        hfs::cli::printError(hfs::QWLocalizedText("OUT_OF_MEMORY"));
    } catch (const std::exception& e) {
        hfs::cli::printError(e.what());
    } catch (...) {
        hfs::cli::printError(hfs::QWLocalizedText("UNKNOWN_ERROR"));
    }
    return hfs::cli::kExitFailure;
}
