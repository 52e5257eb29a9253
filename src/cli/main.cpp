// folder2hfs: make a classic Mac HFS disk image of a folder, list one, check one.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "cli/CLIBuildCommand.h"
#include "cli/CLIChecker.h"
#include "cli/CLIConvertCommand.h"
#include "cli/CLIEditCommands.h"
#include "cli/CLIResizeCommand.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIExtractCommand.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIInfoCommand.h"
#include "cli/CLIListCommand.h"
#include "cli/CLIRepairCommand.h"
#include "cli/CLIMountCommand.h"
#include "cli/CLIText.h"
#include "codec/HFSNameEncoding.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// The words accepted as a first argument, besides the verbs of CLIEditCommands and
// CLIMountCommand. A subcommand added to the parser but to none of these lists is turned away as
// unknown before the parser sees it.
constexpr const char* kSubcommands[] = {"build", "ls", "extract", "check", "info", "resize", "convert"};

// Only encodings that can be used on this host are named, so the help text may differ from one
// machine to another.
std::string encodingHelp() {
    std::string names;
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all()) {
        if (encoding.isAvailable()) names += (names.empty() ? "" : ", ") + encoding.name();
    }
    return "Mac encoding of the volume's names: " + names + " (default: Roman)";
}

// Makes the encoding the thread's for the command; false (message printed) when it cannot be used.
std::optional<HFSNameEncoding> usableEncoding(const std::string& name) {
    // Looks the name up and prints the reason when it fails. The caller puts the encoding into
    // effect, either with an HFSNameEncodingScope that lives as long as the command runs or by
    // passing its name on in the request.
    Error error;
    auto encoding = HFSNameEncoding::usableEncodingNamed(name, &error);
    if (!encoding) printError(QWErrorText(error));
    return encoding;
}

// The plain check, reached when neither a repair nor an undo was asked for.
int runCheckCommand(const std::filesystem::path& image) { return checkImage(locateChecker(), image); }

// A first word that names no subcommand gets a hint instead of a parser's complaint.
std::optional<int> unknownSubcommand(int argc, char** argv) {
    // Without any argument there is no word to look up, and argv[1] must not be read.
    if (argc < 2) {
        printError(QWLocalizedText("CLI_SUBCOMMAND_MISSING"));
        return kExitUsage;
    }
    const std::string first = argv[1];
    // Options such as --help and --version may come first; they are left to the parser.
    if (first.starts_with('-')) return std::nullopt;
    for (const char* name : kSubcommands) {
        if (first == name) return std::nullopt;
    }
    for (const char* name : CLIEditCommands::kVerbs) {
        if (first == name) return std::nullopt;
    }
    for (const char* name : CLIMountCommand::kVerbs) {
        if (first == name) return std::nullopt;
    }
    // The word comes straight from the command line, so control characters in it are masked before
    // it reaches the terminal.
    printError(QWLocalizedText("CLI_UNKNOWN_SUBCOMMAND %@", printableText(first)));
    return kExitUsage;
}

// What the exit statuses mean for one subcommand, in its own help; the
// tool's help lists them all.
const char* subcommandFooter(const std::string& name) {
    // Worded once for the footers that mention signals; each adds after it what a signal leaves
    // behind for its own command.
    static constexpr const char* kSignals = "128 + N stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP)";
    // Static because the function returns a pointer into these strings, which must stay valid
    // after it returns.
    static const std::map<std::string, std::string, std::less<>> kFooters = {
        {"build",
         std::string("Exit status: 0 the image was built, checked and put in place; 1 the build failed (an earlier "
                     "image is left as it was); 2 bad usage; 3 the checker found problems (the earlier image is left "
                     "as it was and the new one kept beside it as \"NAME (failed check).EXT\"); 4 the checker could "
                     "not run, which says nothing against the image (the new image is in place, unverified); ") +
             kSignals +
             " before anything was replaced: an earlier image is left as it was and nothing is left behind.\n"
             "Durability: an image that replaces a file is on the disk before the rename, so a crash leaves the "
             "old file or the whole new one; a new image is synced only with --sync, as tar and cp leave theirs.\n"},
        {"ls", "Exit status: 0 success; 1 the file is no image, or what could not be read is named; 2 bad usage.\n"},
        {"info", "Exit status: 0 success; 1 the file is no image or cannot be read; 2 bad usage.\n"},
        {"convert", "Exit status: 0 the new image was written, checked and put in place; 1 the input holds no volume "
                    "to convert, or the conversion or its check failed (OUT is left as it was); 2 bad usage.\n"},
        {"extract", std::string("Exit status: 0 every item was written; 1 the extraction failed, or the items that "
                                "could not be read are listed at the end; 2 bad usage; ") +
                        kSignals + ": the file being written is removed.\n"},
        {"check", std::string("Exit status: 0 every volume passed; 1 the file is no image; 2 bad usage; 3 the checker "
                              "found problems (--repair: a problem it does not mend, nothing written, or the repaired "
                              "image fails); 4 the checker could not run, which says nothing against the image; ") +
                      kSignals + ": the checker is stopped and its copy removed.\n"},
        {"resize", std::string("Exit status: 0 resized, checked and put in place; 1 the resize failed or was refused "
                               "(the image is as it was); 2 bad usage; 3 the checker found problems (the image is as "
                               "it was); 4 the checker could not run (the resized image is in place, unverified); ") +
                       kSignals + " before the rename: the image is as it was.\n"},
    };
    // The footer for every name the map does not hold. The edit verbs rely on this, so a new
    // subcommand that is no edit needs an entry of its own above, or its help will describe the
    // statuses of an edit.
    static const std::string kEdit =
        std::string("Exit status: 0 changed and checked; 1 the edit failed and changed nothing; 2 bad usage; 3 the "
                    "change is made and the checker found problems: the volume needs a look; 4 the change is made "
                    "and the checker could not run; ") +
        kSignals +
        ": stopped before its commit the edit changes nothing; stopped within it, the image is rolled back at its "
        "next open.\n";
    const auto found = kFooters.find(name);
    return found != kFooters.end() ? found->second.c_str() : kEdit.c_str();
}

// The subcommand the parser got to, and how the user calls it.
CLI::App* chosenCommand(CLI::App& app) {
    // Called without a filter, get_subcommands gives the ones the parser met, not all that exist.
    // When parsing stopped before any was met, the app itself stands in.
    CLI::App* command = &app;
    for (CLI::App* sub : app.get_subcommands()) command = sub;
    return command;
}

std::string commandName(CLI::App& app, const CLI::App* command) {
    // Written the way the user types it, "folder2hfs ls" for example, since it goes into usage
    // lines and hints.
    return command == &app ? "folder2hfs" : "folder2hfs " + command->get_name();
}

// The parser's own complaint as one of ours, followed by the usage line of
// the subcommand it concerns.
int parseFailure(CLI::App& app, const std::string& message) {
    // Works after a parse that failed halfway, because it asks only which subcommand had been
    // reached by then.
    CLI::App* command = chosenCommand(app);
    const std::string name = commandName(app, command);
    printError(message);
    // The bare command name is the fallback when the app's formatter is not a CLI::Formatter and
    // cannot make a usage line.
    std::string usage = name;
    if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
        usage = formatter->make_usage(command, name);
        while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.pop_back();
        // The message below brings its own wording, so the formatter's prefix of 7 characters is
        // cut off, but only when it is really there.
        if (usage.starts_with("Usage: ")) usage.erase(0, 7);
    }
    printError(QWLocalizedText("CLI_USAGE_LINE %@ %@", usage, name));
    return kExitUsage;
}

// The hint for an argument the parser did not expect: an option the
// subcommand does not have, or a word too many.
int unexpectedArguments(CLI::App& app, const CLI::ParseError& e) {
    CLI::App* command = chosenCommand(app);
    // Leftover words are kept by the App that was parsing when they turned up, so the subcommand
    // is asked first and the app after it.
    std::vector<std::string> extras = command->remaining();
    if (extras.empty()) extras = app.remaining();
    const std::string name = commandName(app, command);
    // With no leftover word to name, the parser's own message is the best there is.
    if (extras.empty()) return parseFailure(app, e.what());
    // Only the first leftover word is reported. A leading '-' decides the wording: `ls --foo
    // IMAGE` is told about an unknown option, `check A B` about an argument too many.
    const std::string& extra = extras.front();
    printError(extra.starts_with('-') ? QWLocalizedText("CLI_UNKNOWN_OPTION %@ %@", printableText(extra), name)
                                      : QWLocalizedText("CLI_UNEXPECTED_ARGUMENT %@ %@", printableText(extra), name));
    return kExitUsage;
}

// Declares the whole command line, parses it once, then runs the one chosen command and returns
// its exit status. A wrong first word is caught before the parser is even set up. Each command's
// values are collected in local variables and turned into its request only after parsing.
int run(int argc, char** argv) {
    if (auto status = unknownSubcommand(argc, argv)) return *status;
    CLI::App app{"Make a classic Mac OS (HFS) disk image of a folder, list one, extract one, tell what one is, or check one.\n"
                 "  folder2hfs build -o \"My Disk.img\" \"My Folder\"\n"
                 "  folder2hfs ls -l -R \"My Disk.img\"\n"
                 "  folder2hfs extract -o \"My Folder\" \"My Disk.img\"\n"
                 "  folder2hfs info \"My Disk.img\"\n"
                 "  folder2hfs mount \"My Disk.img\" ~/mac",
                 "folder2hfs"};
    app.set_version_flag("--version", std::string("folder2hfs ") + FOLDER2HFS_VERSION);
    // Exactly one subcommand has to be given. The dispatch after parsing relies on it: once the
    // other commands are ruled out, what remains is `check`.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 success; 1 the build, listing, extraction or edit failed (an earlier image is left as it "
        "was; an edit that fails changes nothing); 2 bad usage; 3 the checker found problems (build: the earlier "
        "image is left as it was and the new one kept beside it as \"NAME (failed check).EXT\"; an edit: the "
        "change is made, and the volume needs a look); 4 the checker could not run, which says nothing against "
        "the image (build: the new image is in place, unverified); 128 + N stopped by signal N (130 Ctrl-C, "
        "143 SIGTERM, 129 SIGHUP; build: before anything was replaced, so an earlier image is left as it was and "
        "nothing is left behind; check: the checker is stopped and its copy removed; an edit stopped before its "
        "commit changes nothing, and one stopped within it is rolled back at the image's next open).\n"
        "Durability: an image that replaces a file is on the disk before the rename, so a crash leaves the old "
        "file or the whole new one; a new image is synced only with --sync, as tar and cp leave theirs.\n");

    // The parser stores into these variables by reference, so each has to stay in place until
    // app.parse has run. Values that need no conversion go straight into the request; the others
    // wait in plain strings and flags and are converted in the build branch below.
    CLIBuildRequest build;
    std::vector<std::string> buildSources;
    std::string buildImage;
    bool noDecode = false;
    bool quiet = false;
    bool verbose = false;
    std::string typeMapFile;
    std::string encodingName = "Roman";
    CLI::App* buildCommand =
        app.add_subcommand("build", "Build an HFS disk image of SOURCE (a folder or one file); several sources go "
                                    "side by side at the top of one volume. A disk image as the only SOURCE is "
                                    "copied volume to volume: every item keeps its catalog ID, forks, Finder "
                                    "information and dates, and the volume its name, dates, blessed folder and "
                                    "boot blocks (--size and --free give the copy its room).");
    buildCommand->add_option("-o,--output", buildImage,
                             "Image to write, or a folder to write NAME.img into (default: SOURCE's name + .img, "
                             "here; a decoded file's without its .bin, .hqx or .as; an image that is the only "
                             "SOURCE gives 'NAME copy.img' beside it, 'NAME copy 2.img' where that is taken)");
    buildCommand->add_flag("--no-check", build.noCheck,
                           "Do not run the HFS checker on the new image before it replaces anything");
    buildCommand->add_flag("--sync", build.synchronize,
                           "Have a new image on the disk before the tool ends (one that replaces a file always is)");
    // Kept in a variable so that --verbose can exclude it: -q and -v together are refused by the
    // parser as bad usage. `extract` and `check` do the same.
    CLI::Option* buildQuiet = buildCommand->add_flag("-q,--quiet", quiet, "Print nothing but errors and warnings");
    buildCommand->add_flag("-v,--verbose", verbose, "List each item as it goes in, and show the checker's whole transcript")
        ->excludes(buildQuiet);
    buildCommand->add_flag("--no-decode", noDecode,
                           "Keep MacBinary, BinHex and AppleSingle files as they are (default: decode them)");
    buildCommand
        ->add_option("--type-map", typeMapFile,
                     "\"extension TYPE CREATOR\" lines that add to and override the built-in type table")
        ->type_name("FILE");
    buildCommand->add_flag("--convert-text", build.convertText,
                           "TEXT files to the Mac encoding (--encoding), LF and CR LF line ends to CR");
    bool noSniff = false;
    buildCommand->add_flag("--no-sniff", noSniff,
                           "Leave a file of no extension untyped even when it is plain text (default: such a file "
                           "whose first 4 KiB are UTF-8 or ASCII text without a zero byte becomes TEXT/ttxt, as a "
                           ".txt does)");
    buildCommand->add_flag("--skip-unreadable", build.skipUnreadable,
                           "Leave out the items that cannot be read (each is named) instead of failing");
    // Sizes are taken as text because of their K, M, G and % suffixes. An empty string means the
    // option was not given.
    std::string sizeText, freeText;
    buildCommand->add_option("--name", build.volumeName, "The volume's name (default: the first SOURCE's name)");
    buildCommand
        ->add_option("--size", sizeText,
                     "The image's exact size: bytes, or with K, M or G (800K and 1440K are floppy disks, 20M, 1G); "
                     "the rest is free space (default: fitted to SOURCE)")
        ->type_name("SIZE");
    buildCommand
        ->add_option("--free", freeText,
                     "Free space the volume keeps at least after SOURCE: a size as for --size, or N% of SOURCE")
        ->type_name("SIZE|N%");
    std::string imageFormat;
    bool partitionMap = false;
    std::string driverTemplate;
    std::string blessFolder;
    bool noBless = false;
    // --partition-map is a second spelling of one of these formats, so the two options exclude
    // each other instead of one silently winning.
    CLI::Option* formatOption =
        buildCommand->add_option("--format", imageFormat,
                     "bare: the volume alone (default); partitioned: a hard-disk image with an Apple partition "
                     "map; diskcopy: a DiskCopy 4.2 floppy of 800K (or --size 400K, 720K, 1440K); dmg: the "
                     "volume in a zlib-compressed UDIF image (.dmg)")
        ->check(CLI::IsMember({"bare", "partitioned", "diskcopy", "dmg"}));
    buildCommand->add_flag("--partition-map", partitionMap, "The same as --format partitioned")->excludes(formatOption);
    buildCommand
        ->add_option("--driver-from", driverTemplate,
                     "Copy the drivers of this hard-disk image made by a Mac's formatter (implies --partition-map)")
        ->type_name("IMAGE");
    // --no-bless excludes this option, so a request never names a folder to bless while asking for
    // none.
    CLI::Option* blessOption =
        buildCommand
            ->add_option("--bless", blessFolder,
                         "Bless this folder of SOURCE (default: the top-level folder holding a System and a Finder)")
            ->type_name("PATH");
    buildCommand->add_flag("--no-bless", noBless, "Bless no folder; the boot blocks stay zero")->excludes(blessOption);
    // Each --exclude takes exactly one value, so in `build --exclude '*.o' Folder` the word Folder
    // is still a SOURCE and not a second pattern. TakeAll keeps the patterns of a repeated option
    // together.
    buildCommand
        ->add_option("--exclude", build.excludePatterns,
                     "Leave out items whose name matches PATTERN (a glob; with a '/', the path below the source); "
                     "may be given several times")
        ->type_name("PATTERN")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    buildCommand->add_flag("--include-all", build.includeAll,
                           "Keep the litter other systems leave (.DS_Store, .Spotlight-V100, .Trashes, .fseventsd, "
                           ".TemporaryItems, .DocumentRevisions-V100)");
    buildCommand->add_flag("--follow-links", build.followLinks,
                           "Copy what symbolic links point to, folders too (default: a file holding the link text)");
    buildCommand->add_option("--encoding", encodingName, encodingHelp())->type_name("NAME");
    buildCommand
        ->add_option("--partition", build.sourcePartition,
                     "With a disk image as SOURCE holding several HFS volumes: the one to copy, by its number in "
                     "the partition map or its name")
        ->type_name("N|NAME");
    // A positional list: it takes the words no option claims, and at least one is required.
    buildCommand->add_option("SOURCE", buildSources, "Folders or files to put on the volume")->required();

    CLIListRequest list;
    std::string listImage;
    std::string listEncoding = "Roman";
    CLI::App* listCommand = app.add_subcommand("ls", "List a folder of every HFS volume in IMAGE. An MFS floppy (bare or "
                                                   "DiskCopy 4.2) lists its files flat: MFS keeps its folders only "
                                                   "in the Finder's own file.");
    listCommand->add_flag("-l", list.longFormat,
                          "Kind (f file, F locked file, d folder), Finder flags (avbstcin), type and creator, data "
                          "and resource fork sizes, modification date");
    std::string listDates;
    // The text in braces is the value the flag has when given bare: `--dates` stores
    // "created+modified", while `--dates=backup` stores "backup". The string stays empty when the
    // flag is absent, which the `ls` branch tests.
    listCommand
        ->add_flag("--dates{created+modified}", listDates,
                   "The long form with creation and modification dates; --dates=LIST chooses from created, "
                   "modified, backup (or all)")
        ->type_name("LIST");
    listCommand->add_flag("-R", list.recursive, "List subfolders too");
    listCommand->add_flag("-a", list.all, "Show invisible items and names starting with '.'");
    listCommand->add_option("--encoding", listEncoding, encodingHelp())->type_name("NAME");
    listCommand->add_option("IMAGE", listImage, "Disk image (bare HFS, Apple partition map, DiskCopy 4.2; also inside MacBinary or AppleSingle)")->required();
    listCommand->add_option("PATH", list.path,
                            "Folder or file in the volume: '/' between names (an HFS '/' reads ':'), or a Mac path "
                            "starting with ':' (:Folder:File)");

    CLIExtractRequest extract;
    std::string extractImage;
    std::string extractDestination;
    // Has to be one of the names the option's IsMember check accepts, as it is used as it stands
    // when --as is not given.
    std::string extractConvention = "appledouble";
    CLI::App* extractCommand =
        app.add_subcommand("extract", "Write the files of IMAGE (or the folder or file at PATH) into a host folder. "
                                      "An MFS floppy's files come out flat, with their whole names.");
    extractCommand->add_option("-o,--output", extractDestination,
                               "Folder to write; it must not exist or be empty, unless --force (default: the "
                               "name of the volume or folder, here)");
    extractCommand
        ->add_option("--as", extractConvention,
                     "Where resource forks and Finder information go: appledouble (._name files, the default), "
                     "macbinary, applesingle, xattr, basilisk (.finf and .rsrc folders)")
        ->check(CLI::IsMember({"appledouble", "macbinary", "applesingle", "xattr", "basilisk"}))
        ->type_name("CONVENTION");
    extractCommand->add_flag("--force", extract.force, "Write into a folder that is not empty, replacing files (a link is replaced, never followed)");
    // Goes into the request as typed; unlike the other commands, `extract` has no lookup of the
    // name in this function.
    extractCommand->add_option("--encoding", extract.nameEncoding, encodingHelp())->type_name("NAME");
    CLI::Option* extractQuiet =
        extractCommand->add_flag("-q,--quiet", extract.quiet, "Print nothing but errors and warnings");
    extractCommand->add_flag("-v,--verbose", extract.verbose, "List each item as it comes out")->excludes(extractQuiet);
    extractCommand->add_option("IMAGE", extractImage, "Disk image (bare HFS, Apple partition map, DiskCopy 4.2; also inside MacBinary or AppleSingle)")->required();
    extractCommand->add_option("PATH", extract.path,
                               "Folder or file in the volume, '/' between names (an HFS '/' reads ':')");

    std::string checkImagePath;
    std::string checkEncoding = "Roman";
    bool checkQuiet = false;
    bool checkVerbose = false;
    CLI::App* checkCommand = app.add_subcommand("check", "Run the HFS checker on every HFS volume in IMAGE. An MFS volume is "
                                                         "not checked (exit status 4), which says nothing against it.");
    CLI::Option* checkQuietOption =
        checkCommand->add_flag("-q,--quiet", checkQuiet, "Print nothing but errors and the checker's findings");
    checkCommand->add_flag("-v,--verbose", checkVerbose, "Show the checker's whole transcript")
        ->excludes(checkQuietOption);
    checkCommand->add_option("--encoding", checkEncoding, "Mac encoding of the volume names shown")->type_name("NAME");
    checkCommand->add_option("IMAGE", checkImagePath, "Disk image to check")->required();
    // Belongs to `check`: its options are added to that subcommand, and it is looked at only after
    // `check` has been chosen.
    CLIRepairRequest repair;
    addRepairOptions(*checkCommand, repair);

    CLIInfoRequest info;
    std::string infoImage;
    std::string infoEncoding = "Roman";
    CLI::App* infoCommand = app.add_subcommand(
        "info", "Tell what IMAGE is (bare, partitioned, DiskCopy) and, for each HFS volume, its size, free space, "
                "counts, dates, blessed folder, whether it is startable and the Mac OS it needs.");
    infoCommand->add_flag("--json", info.json, "Print the same as one JSON object, for scripts");
    infoCommand->add_option("--encoding", infoEncoding, "Mac encoding of the volume and folder names shown")
        ->type_name("NAME");
    infoCommand->add_option("IMAGE", infoImage, "Disk image (bare HFS, Apple partition map or DiskCopy 4.2)")
        ->required();

    // These four share the options for reading an image. They have to be added before parsing,
    // like all others.
    addImageReadingOptions({listCommand, extractCommand, checkCommand, infoCommand});
    // The constructors add their subcommands to the app, so these objects must exist before
    // app.parse. They also hold the option values and have to outlive the dispatch below.
    const CLIEditCommands edit(app);
    const CLIResizeCommand resize(app);
    const CLIConvertCommand convert(app);
    // An empty filter makes get_subcommands return every subcommand added so far, whereas the call
    // without an argument gives only the parsed ones. The mount commands are added after this
    // loop, or it would replace their footers.
    for (CLI::App* sub : app.get_subcommands({})) sub->footer(subcommandFooter(sub->get_name()));
    const CLIMountCommand mount(app);  // with footers of its own
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError& e) {
        // ExtrasError is itself a ParseError, so its handler must stand before the general one, or
        // the hint for a stray option or word would not be reached.
        return unexpectedArguments(app, e);
    } catch (const CLI::ParseError& e) {
        // --help and --version end parsing with status 0; every other parse failure is bad usage.
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
        return parseFailure(app, e.what());
    }

    // Each runChosen returns nothing unless one of its own subcommands was chosen. As only one
    // subcommand can be, the order of these four calls does not matter.
    if (auto status = edit.runChosen()) return *status;
    if (auto status = mount.runChosen()) return *status;
    if (auto status = resize.runChosen()) return *status;
    if (auto status = convert.runChosen()) return *status;
    if (*buildCommand) {
        // Set before anything is looked up or built, so that the messages of the whole command
        // obey it.
        setVerbosity(quiet ? CLIVerbosity::Quiet : verbose ? CLIVerbosity::Verbose : CLIVerbosity::Normal);
        // An unusable encoding ends the command as bad usage before any source is touched;
        // usableEncoding has already printed why.
        auto encoding = usableEncoding(encodingName);
        if (!encoding) return kExitUsage;
        for (const auto& source : buildSources) build.sources.emplace_back(source);
        build.image = buildImage;
        // The command-line flags are negative and the request's fields positive, so --no-decode
        // and --no-sniff are turned round here.
        build.decodeMacFiles = !noDecode;
        build.sniffText = !noSniff;
        build.typeMapFile = typeMapFile;
        // Takes the name from the encoding that was found, not the text the user typed.
        build.nameEncoding = encoding->name();
        // Without --size the request keeps its own default, which lets the volume be fitted to the
        // sources.
        if (!sizeText.empty()) {
            auto size = HFSParseByteCount(sizeText);
            if (!size) {
                printError(QWLocalizedText("CLI_BAD_SIZE %@", sizeText));
                return kExitUsage;
            }
            // Text that parses can still be a size no volume may have. The check returns the
            // finished message, or nothing when the size is fine.
            if (auto problem = HFSVolumeSizeProblem(*size)) {
                printError(*problem);
                return kExitUsage;
            }
            build.volumeSize = *size;
        }
        // Fills either form of the request, a number of bytes or a percentage of the sources. An
        // absent option skips the parsing, so an empty text is not taken for a bad one.
        if (!freeText.empty() && !HFSParseFreeSpace(freeText, build.freeSpaceBytes, build.freeSpacePercent)) {
            printError(QWLocalizedText("CLI_BAD_FREE_SPACE %@", freeText));
            return kExitUsage;
        }
        // Free space that alone fills the exact size can be told before the scan: no contents could fit.
        if (build.volumeSize != 0 && build.freeSpaceBytes >= build.volumeSize) {
            printError(QWLocalizedText("CLI_SIZE_AND_FREE_CONFLICT %@ %@", sizeText,
                                       HFSFormatByteCount(build.freeSpaceBytes)));
            return kExitUsage;
        }
        // An explicit --format decides first. --driver-from turns the image into a partitioned
        // disk only when no format was named, so `--format dmg --driver-from X` stays a dmg. When
        // no branch applies, the request keeps its default kind.
        if (imageFormat == "diskcopy") {
            build.imageKind = HFSBuildOptions::ImageKind::DiskCopy;
        } else if (imageFormat == "dmg") {
            build.imageKind = HFSBuildOptions::ImageKind::UDIF;
        } else if (imageFormat == "partitioned" || partitionMap ||
                   (imageFormat.empty() && !driverTemplate.empty())) {
            build.imageKind = HFSBuildOptions::ImageKind::PartitionedDisk;
        }
        build.driverTemplate = driverTemplate;
        // Both are passed on: `blessFolder` may be empty while `bless` is true, which leaves the
        // choice to the default rule given in the help of --bless.
        build.bless = !noBless;
        build.blessFolder = blessFolder;
        return runBuildCommand(build);
    }
    if (*infoCommand) {
        auto encoding = usableEncoding(infoEncoding);
        if (!encoding) return kExitUsage;
        // A named local on purpose: the encoding holds until the scope object is destroyed, and it
        // has to last until runInfoCommand has returned. An unnamed temporary would end at once.
        HFSNameEncodingScope scope(*encoding);
        info.image = infoImage;
        return runInfoCommand(info);
    }
    if (*extractCommand) {
        // Quiet is tested before verbose, but the parser has already refused the two together.
        setVerbosity(extract.quiet ? CLIVerbosity::Quiet : extract.verbose ? CLIVerbosity::Verbose : CLIVerbosity::Normal);
        extract.image = extractImage;
        extract.destination = extractDestination;
        // The parser lets through only the five names listed for --as; the fallback covers a name
        // that the lookup itself does not know.
        extract.convention = HFSExtractConventionNamed(extractConvention).value_or(HFSExtractConvention::AppleDouble);
        return runExtractCommand(extract);
    }
    if (*listCommand) {
        auto encoding = usableEncoding(listEncoding);
        if (!encoding) return kExitUsage;
        // Set before the path is looked up, and kept until the listing is done, as for `info`.
        HFSNameEncodingScope scope(*encoding);
        list.image = listImage;
        if (!listDates.empty()) {
            // The list of dates is checked only now, after parsing, so a bad one is reported with
            // a message of the tool's own and ends as bad usage.
            auto dates = parseListDates(listDates);
            if (!dates) {
                printError(QWLocalizedText("CLI_LIST_BAD_DATES %@", listDates));
                return kExitUsage;
            }
            list.dates = *dates;
            // Asking for dates implies the long form, so `ls --dates` needs no -l beside it.
            list.longFormat = true;
        }
        return runListCommand(list);
    }
    // Reached only by `check`, as every other subcommand has returned by now. A new subcommand
    // needs its own branch above, or it would end up running a check with an empty image path.
    setVerbosity(checkQuiet ? CLIVerbosity::Quiet : checkVerbose ? CLIVerbosity::Verbose : CLIVerbosity::Normal);
    auto encoding = usableEncoding(checkEncoding);
    if (!encoding) return kExitUsage;
    HFSNameEncodingScope scope(*encoding);
    // Repair and undo come first and bring their own exit status. Nothing is returned when neither
    // was asked for, and the plain check follows.
    if (auto status = runRepairRequest(repair, checkImagePath)) return *status;
    return runCheckCommand(checkImagePath);
}

}  // namespace
}  // namespace hfs::cli

// Turns whatever run throws into a message on standard error; the handlers below differ only in
// that message and share one exit status.
int main(int argc, char** argv) {
    // Nothing may end the program with an exception: every failure is a message and a status.
    try {
        return hfs::cli::run(argc, argv);
    } catch (const std::bad_alloc&) {
        // This handler has to precede the one for std::exception, from which std::bad_alloc
        // derives.
        hfs::cli::printError(hfs::QWLocalizedText("OUT_OF_MEMORY"));
    } catch (const std::exception& e) {
        // The exception's own text is the most exact description left at this point.
        hfs::cli::printError(e.what());
    } catch (...) {
        hfs::cli::printError(hfs::QWLocalizedText("UNKNOWN_ERROR"));
    }
    // Reached only after one of the handlers has printed its message; a normal run returns from
    // inside the try block.
    return hfs::cli::kExitFailure;
}
