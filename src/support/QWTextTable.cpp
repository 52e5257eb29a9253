#include "support/QWTextTable.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hfs {
namespace {

// Key, English text. Keys with "%@" or "%x" placeholders in their names keep
// them so that the call sites read like the texts they produce; the values use
// fmt syntax.
constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
    // Codec, records, nodes and volume reading.
    {"NOT_HFS", "The data is not an HFS structure (bad signature)."},
    {"UNEXPECTED_EOF", "The data ends before the structure being read."},
    {"INVALID_DATA", "The data holds an invalid value."},
    {"INVALID_OFFSET", "A record offset lies outside its node."},
    {"INVALID_TREE_ID", "The B-tree ID names neither the catalog nor the extents tree."},
    {"INVALID_THREAD_TYPE", "A thread record has the type {}, neither folder thread (768) nor file thread (1024)."},
    {"INAPPROPRIATE_RECORD_TYPE", "The catalog record has the wrong type for this operation."},
    {"INAPPROPRIATE_NODE_TYPE", "The B-tree node has the wrong kind for this tree."},
    {"UNSUPPORTED_NODE_TYPE", "The B-tree node has an unknown kind."},
    {"UNUSED_TREE_NODE", "B-tree node {} is not marked in use in the tree's allocation map."},
    {"UNALLOCATED_CATALOG_BLOCK", "The catalog node lies outside the catalog file's extents."},
    {"EXTRA_BTREE_HEADER", "The B-tree has a second header node."},
    {"NO_CATALOG_HEADER", "The catalog tree has no header node."},
    {"NO_EXTENTS_HEADER", "The extents tree has no header node."},
    {"NODE_NOT_FOUND", "B-tree node {} was not found."},
    {"NODE_OVERFLOW", "The records do not fit in one B-tree node."},
    {"BAD_NODE_HEIGHT", "B-tree node {} of kind {} has the impossible height {}."},
    {"BAD_CHILD_HEIGHT", "B-tree node {} has height {} below an index node of height {}."},
    {"TOO_MANY_RECORDS", "B-tree node {} claims {} records, more than its {} bytes can hold."},
    {"BAD_RECORD_OFFSET", "Record {} of B-tree node {} lies outside the node or overlaps another record."},
    {"BAD_KEY_LENGTH", "Record {} of B-tree node {} has a key length of {}, which its record or tree cannot hold."},
    {"TREE_LOOP", "The B-tree walk reached node {} twice: the tree is damaged."},
    {"EMPTY_CHILD_NODE", "B-tree node {} holds no record for an index record to point at."},
    {"NO_CATALOG_TREE", "The record belongs to no volume with a catalog tree."},
    {"Abstract Superclass", "Internal error: this kind of B-tree record or node cannot do that."},
    {"UNKNOWN_ERROR", "An unknown error occurred."},
    {"OUT_OF_MEMORY", "Out of memory."},
    {"BUILD_INTERNAL_ERROR", "Internal error while building the volume ({})."},
    {"INTERNAL_ERROR", "Internal error: a block lies beyond the volume bitmap."},
    {"UNUSABLE_BLOCK_SIZE", "The volume's allocation block size {} cannot be used: its low 16 bits are 0."},
    {"INVALID_NODE_SIZE", "The B-tree node size {} is too small to hold a header node."},
    {"INVALID_NODE_COUNT", "The B-tree claims {} nodes, more than the volume can hold."},
    {"BLOCK_BEYOND_VOLUME", "Allocation block {} lies beyond the volume's {} allocation blocks."},
    {"NO_DISK_IMAGE", "The volume belongs to no open disk image."},

    // Reading forks and the catalog file through the extents overflow tree.
    {"EXTENTS_RECORD_MISSING", "File {} ({} fork) goes on at its allocation block {}, but the extents overflow tree has no record for it."},
    {"EXTENTS_RECORD_OVERLAP", "The extents record of file {} ({} fork) for its block {} overlaps the {} blocks before it."},
    {"EXTENTS_RECORD_EMPTY", "The extents record of file {} ({} fork) for its block {} holds no blocks."},
    {"EXTENTS_NODE_MISPLACED", "Node {} of the extents overflow tree is not of the kind its place in the tree calls for."},

    // Building a volume.
    {"FILE_NOT_FOUND", "{} could not be found."},
    {"FILE_TOO_BIG", "{} is too big for an HFS volume: a fork holds at most {} bytes."},
    {"CANT_REPLACE_FOLDER", "The image would replace a folder."},
    {"NO_LOCAL_URL", "Internal error: a file of the volume has no source file."},
    {"IO_ERROR", "{} yielded fewer bytes than its length promised."},
    {"SOURCE_TOO_BIG", "'{}' needs a volume of {}, more than the {} an HFS volume can hold."},
    // Volume size requests.
    {"CLI_BAD_SIZE %@", "'{}' is not a size: give a number of bytes, or one with K, M or G (800K, 1440K, 20M)."},
    {"CLI_BAD_FREE_SPACE %@", "'{}' is not an amount of free space: give a size (512K, 20M) or a percentage (25%)."},
    {"VOLUME_SIZE_NOT_SECTORS", "A volume size of {} is not a whole number of 512-byte sectors."},
    {"VOLUME_SIZE_TOO_BIG", "A volume size of {} is more than the {} an HFS volume can hold."},
    {"VOLUME_SIZE_TOO_SMALL", "'{}' does not fit in a volume of {}: it needs at least {}."},
    {"FOLDER_TOO_BIG", "The folder {} holds {} entries, more than the 65535 an HFS folder can hold."},
    {"FOLDER_LOOP", "The folder {} is met twice in the source (it contains itself through a mount)."},
    {"FORK_EXTENTS_DAMAGED", "The extents of file {} are damaged."},
    {"FORK_EXTENTS_MISSING", "Part of file {} lies in extents that could not be found."},
    {"BUILD_CANCELLED", "The build was cancelled."},
    {"VOLUME_FULL", "The forks of {} do not fit in the volume's {} allocation blocks."},
    {"CATALOG_TOO_BIG", "The catalog needs {} nodes, more than the {} its file was given."},
    {"INVALID_BLOCK_SIZE", "The allocation block size {} is not a multiple of the 512-byte node size."},
    {"%@: %@", "{}: {}"},
    {"INVALID_BINHEX %@", "{} is no longer a valid BinHex file."},
    {"TYPE_MAP_UNREADABLE %@", "The type map {} cannot be read."},
    {"TYPE_MAP_BAD_LINE %@ %@", "The type map {}, line {}: expected \"extension TYPE CREATOR\"."},

    // Disk image kinds: partitioned hard disks, driver templates, DiskCopy 4.2
    // floppies, blessed system folders and boot blocks, resource maps.
    {"NOT_DRIVER_DESCRIPTOR_MAP", "The data is not a driver descriptor map (block 0 does not start with \"ER\")."},
    {"NOT_DISKCOPY_IMAGE", "The data is not a DiskCopy 4.2 header."},
    {"DRIVER_TEMPLATE_WITHOUT_MAP", "Drivers can only be copied into a hard-disk image with a partition map."},
    {"DRIVER_TEMPLATE_NO_DDM %@", "{} is not a hard-disk image: its block 0 holds no driver descriptor map."},
    {"DRIVER_TEMPLATE_BLOCK_SIZE %@ %@", "{} has {}-byte blocks; only disks of 512-byte blocks can give their drivers."},
    {"DRIVER_TEMPLATE_NO_MAP %@", "{} has no Apple partition map at block 1."},
    {"DRIVER_TEMPLATE_BAD_MAP %@ %@", "{}: its partition map claims {} entries, which the map or the file cannot hold."},
    {"DRIVER_TEMPLATE_BAD_ENTRY %@ %@", "{}: partition map entry {} is damaged or describes space outside the file."},
    {"DRIVER_TEMPLATE_NO_DRIVER %@", "{} holds no driver partition (a type starting with \"Apple_Driver\")."},
    {"DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@", "{}: driver descriptor {} points outside the driver partitions."},
    {"DISK_TOO_SMALL %@ %@", "An image of {} bytes cannot hold the partition map and drivers ({} bytes) and a volume."},
    {"DISKCOPY_SIZE %@", "A DiskCopy 4.2 image holds a disk of 400K, 720K, 800K or 1440K (409600, 737280, 819200 or 1474560 bytes), not {} bytes."},
    {"DISKCOPY_VOLUME_SIZE %@ %@", "The volume came out {} bytes long instead of the disk's {} bytes."},
    {"DISKCOPY_BAD_SIZE %@ %@", "{}: its DiskCopy 4.2 header promises {} bytes of disk data, more than the file holds."},
    {"DISKCOPY_BAD_CHECKSUM %@", "{}: the disk data does not match the checksum in its DiskCopy 4.2 header."},
    {"BLESS_FOLDER_NOT_FOUND %@", "{} is not a folder of the source, so it cannot be blessed."},
    {"BLESSED_FOLDER %@", "Blessed the system folder \"{}\"."},
    {"BOOT_BLOCKS_FROM %@", "Boot blocks: the 'boot' resource 1 of \"{}\"."},
    {"BOOT_BLOCKS_NONE %@", "\"{}\" has no 'boot' resource 1; the boot blocks stay zero."},
    {"BOOT_BLOCKS_UNREADABLE %@ %@", "\"{}\": {} The boot blocks stay zero."},
    {"RESOURCE_FORK_TOO_BIG %@", "The resource fork of {} bytes is larger than a resource fork can be."},
    {"RESOURCE_HEADER_DAMAGED", "The resource fork's header places its data or its map outside the fork."},
    {"RESOURCE_TYPE_LIST_DAMAGED", "The resource map's type list lies outside the map."},
    {"RESOURCE_NAME_LIST_DAMAGED", "The resource map's name list lies outside the map."},
    {"RESOURCE_REFERENCE_LIST_DAMAGED %@", "The reference list of resource type '{}' lies outside the resource map."},
    {"RESOURCE_NAME_DAMAGED %@ %@", "The name of resource '{}' {} lies outside the resource map."},
    {"RESOURCE_DATA_DAMAGED %@ %@", "The data of resource '{}' {} lies outside the resource data."},

    // The document log.
    {"CREATING_IMAGE", "Creating image..."},
    {"CREATE_FAILED %@", "Creating the image failed: {}"},
    {"CHECKING_IMAGE", "Checking image..."},
    {"CHECK_SUCCEEDED", "The image passed the check."},
    {"CHECK_FAILED", "The image failed the check."},
    {"ATTACH_FAILED %@", "Attaching the image failed: {}"},
    {"DETACH_FAILED %@", "Detaching the image failed: {}"},
    {"NO_HFS_CHECKER", "No HFS checker is installed; the image was not checked."},
    {"RENAMED %@ %@", "Renamed \"{}\" to \"{}\"."},
    {"LICENSES_UNREADABLE %@", "The licenses text could not be read: {}"},
    {"RUNNING_CHECKER %@", "Running {}"},
    {"IMAGE_IN_USE", "Another document is still building or checking an image at this place."},
    {"IMAGE_INSIDE_SOURCE", "The image cannot be saved over its source or inside the folder it is made from."},

    // The desktop app: choices before the build, cancel, quitting, the contents view.
    {"APP_BAD_CUSTOM_SIZE %@", "The size \"{}\" is not a byte count: write digits with K, M or G, such as 20M."},
    {"APP_BAD_FREE_SPACE %@",
     "The free space \"{}\" is neither a byte count (such as 10M) nor a percentage (such as 25%)."},
    {"APP_CANCELLED", "Cancelled."},
    {"APP_CHECK_STOPPED", "The check was stopped; the image was not checked."},
    {"APP_REPLACE_IMAGE %@", "{} already exists. Replace it with the new image?"},
    {"APP_STOP_BUILD %@", "The image of {} is still being made. Stop it and close the window?"},
    {"APP_STOP_ALL_BUILDS %@", "Images still being made or checked: {}. Stop them and quit?"},
    {"APP_ITEM_NOT_FOUND %@", "folder2hfs-gui: {}: no such file or folder"},
    {"APP_IMAGE_UNREADABLE %@ %@", "The image {} cannot be read: {}"},
    {"APP_CONTENTS_UNREADABLE %@", "The volume's contents could not be listed: {}"},
    {"APP_EXTRACTED %@ %@ %@", "{} files and {} folders were extracted into {}."},
    {"APP_EXTRACT_SKIPPED %@", "{} items could not be read from the image and were left out."},

    // The command-line tool.
    {"CLI_RENAMED %@ %@", "renamed: '{}' -> '{}'"},
    {"CLI_NO_CHECKER %@", "No HFS checker is installed; {} was not checked."},
    {"CLI_NO_CHECKER_FOUND", "No HFS checker is installed."},
    {"CLI_IMAGE_IS_SOURCE %@", "The image {} would overwrite the source; choose another with -o."},
    {"CLI_IMAGE_INSIDE_SOURCE %@ %@", "The image {} would lie inside the source folder {}; choose another place with -o."},
    {"CLI_PATH_NOT_FOUND %@ %@", "There is no item '{}' on the volume in {}."},
    {"CLI_NO_ROOT_FOLDER %@", "The volume in {} has no root folder."},
    {"CLI_OUTPUT_FAILED %@", "The listing could not be written: {}."},
    {"CLI_EXTRACT_SKIPPED %@ %@", "skipped: '{}': {}"},
    {"CLI_EXTRACT_SIDECAR %@ %@", "'{}': {}"},
    {"CLI_EXTRACT_SUMMARY %@ %@ %@ %@", "{}: {} folders, {} files, {} bytes."},

    // Reliability: failed reads and writes, the image's target, unreadable
    // source items, interrupted builds, and errors that carry no description.
    {"%@", "{}"},
    {"COULD_NOT_READ %@ %@", "Could not read '{}': {}"},
    {"COULD_NOT_WRITE %@ %@", "Could not write '{}': {}"},
    {"IMAGE_NEEDS_SPACE %@ %@", "{} (the image needs about {})"},
    {"SIZE_KB %@", "{} KB"},
    {"SIZE_MB %@", "{} MB"},
    {"SIZE_GB %@", "{} GB"},
    {"IMAGE_TARGET_NOT_A_FILE %@", "'{}' is not a regular file (a device, a pipe, a socket or a folder); the image is written only as a file."},
    {"IMAGE_TARGET_LINK_LOOP %@", "'{}' is a symbolic link that leads nowhere (a loop or too many links)."},
    {"IMAGE_TEMPORARY_FAILED %@ %@", "Could not create the image in the folder '{}': {}"},
    {"IMAGE_REPLACE_FAILED %@ %@", "Could not put the new image in place at '{}': {}"},
    {"UNREADABLE_ITEM %@ %@", "{}: {}"},
    {"UNREADABLE_ITEMS %@", "Items of the source that cannot be read: {}; nothing was written."},
    {"UNREADABLE_ITEM_MORE %@", "... and {} more"},
    {"UNREADABLE_SKIPPED %@ %@", "Left out {}: {}"},
    {"UNREADABLE_SKIPPED_COUNT %@", "Items left out because they cannot be read: {}."},
    {"CLI_INTERRUPTED %@", "Interrupted ({}); the image was not written and any earlier image is unchanged."},
    {"PARTITION_OVERLAPS %@ %@", "Partition map entry {} overlaps or repeats the range of entry {}; it is skipped."},
    {"ERROR_BAD_PATH", "The path is empty or not absolute."},
    {"ERROR_FILE_DAMAGED", "The file is damaged or too short."},
    {"ERROR_WRITE_FAILED", "The image could not be written."},
    {"ERROR_CANCELLED", "The operation was cancelled."},
    {"ERROR_UNSUPPORTED", "The operation is not supported here."},
    {"ERROR_NODE_FULL", "A B-tree node is full."},
    {"ERROR_SYSTEM %@", "{}"},

    // Diagnostic log.
    {"warning! unusual block size %lu", "warning! unusual block size {}"},
    {"leaf nodes for BTree ID 0x%x:", "leaf nodes for BTree ID 0x{:x}:"},
    {"first leaf node: 0x%x last leaf node: 0x%x", "first leaf node: 0x{:x} last leaf node: 0x{:x}"},
    {"Error: %@", "Error: {}"},
    {"end of leaf nodes", "end of leaf nodes"},

    // Host sidecars (Finder information and resource forks kept beside host files).
    {"SIDECAR_KEPT %@ %@", "{}: {}; kept as an ordinary file."},
    {"SIDECAR_IGNORED %@ %@", "{}: {}; ignored."},
    {"SIDECAR_NO_ITEM", "no item of that name beside it"},
    {"SIDECAR_NOT_APPLEDOUBLE", "not an AppleDouble file"},
    {"SIDECAR_TRUNCATED_HEADER", "its entry table runs past the end of the file"},
    {"SIDECAR_ENTRY_OUT_OF_RANGE %@", "entry {} lies past the end of the file"},
    {"SIDECAR_ENTRY_TOO_SHORT %@", "entry {} is shorter than its layout"},
    {"SIDECAR_UNREADABLE", "it cannot be read"},
    {"SIDECAR_NOT_A_FILE", "not a regular file"},
    {"SIDECAR_BAD_FINDER_INFO %@", "{} bytes of Finder information instead of 32"},
    {"ENCODED_FILE_KEPT %@ %@", "{}: {}; kept as an ordinary file."},
    {"BINHEX_DOES_NOT_DECODE", "a BinHex file that does not decode (cut short, or a CRC is wrong)"},
    {"TEXT_NOT_CONVERTED %@", "{}: not UTF-8 text; copied without conversion."},
    {"SIDECAR_SUMMARY %@ %@ %@ %@ %@ %@ %@ %@",
     "Finder information: {} from AppleDouble, {} from netatalk, {} from emulator folders, {} from extended "
     "attributes; resource forks: {} from AppleDouble, {} from netatalk, {} from emulator folders, {} from "
     "extended attributes."},
    {"IMPORT_DECODED %@", "Mac files decoded from MacBinary, BinHex or AppleSingle: {}."},

    // Extracting files from a volume.
    {"EXTRACT_DESTINATION_NOT_EMPTY %@", "{} exists and is not an empty folder."},
    {"EXTRACT_DESTINATION_NOT_FOLDER %@", "{} exists and is not a folder."},
    {"EXTRACT_PATH_NOT_FOUND %@", "{}: no such item on the volume."},
    {"EXTRACT_CANCELLED", "The extraction was cancelled."},
    {"EXTRACT_RENAMED_UNSAFE", "the HFS name cannot be a host name"},
    {"EXTRACT_RENAMED_RESERVED", "the name would read back as a sidecar of another item"},
    {"EXTRACT_RENAMED_TAKEN", "the name is taken in its folder"},
    {"EXTRACT_SKIPPED_REPEATED %@", "catalog node {} was reached before (a loop or a repeated ID in the catalog)"},
    {"EXTRACT_SKIPPED_TOO_DEEP %@", "nested deeper than {} folders"},
    {"EXTRACT_SKIPPED_UNREADABLE %@", "it cannot be read from the image: {}"},
    {"EXTRACT_SKIPPED_EXISTS", "the destination holds something else of that name"},
    {"EXTRACT_SKIPPED_NO_FORM", "the convention cannot hold this file"},
    {"EXTRACT_ATTRIBUTES_REFUSED %@", "extended attributes refused ({}); kept in an AppleDouble file"},

    // Everyday use of the command line: what goes in, quiet and verbose runs,
    // name encodings, the messages of ls and check, several sources.
    {"LINK_NOT_FOLLOWED %@", "The link {} points to nothing that can be read; it goes on the volume as a file holding its link text."},
    {"IMPORT_LEFT_OUT %@ %@", "Items left out: {} matching an exclude pattern, {} folder litter (.DS_Store, .Trashes and the like)."},
    {"IMPORT_LINKS %@ %@ %@", "Symbolic links: {} went on the volume as files holding their link text, {} as what they point to; {} leading back into their own folders were left out."},
    {"IMPORT_SPECIAL %@ %@ %@", "FIFOs: {}, sockets: {}, devices: {}; each went on the volume as an empty file."},
    {"LINK_LOOP %@", "The link {} points to a folder that contains it; it was left out."},
    {"CLI_SUBCOMMAND_MISSING", "folder2hfs needs a subcommand: build, ls, extract or check (folder2hfs --help tells more)."},
    {"CLI_UNKNOWN_SUBCOMMAND %@", "'{}' is not a subcommand of folder2hfs; the subcommands are build, ls, extract and check (folder2hfs --help tells more)."},
    {"CLI_UNKNOWN_OPTION %@ %@", "'{}' is not an option of {}; its options are listed by --help."},
    {"CLI_UNEXPECTED_ARGUMENT %@ %@", "{} does not take '{}' here; its arguments are listed by --help."},
    {"CLI_IMAGE_NOT_FOUND %@", "{} could not be found."},
    {"CLI_IMAGE_IS_FOLDER %@", "{} is a folder, not a disk image."},
    {"CLI_IMAGE_UNREADABLE %@ %@", "{} cannot be read: {}."},
    {"CLI_NOT_AN_IMAGE %@", "{} is not a disk image: it holds no HFS volume and no partition map."},
    {"CLI_NO_HFS_PARTITION %@", "{} has a partition map but no HFS volume in it."},
    {"CLI_HFS_PLUS %@", "{} holds an HFS Plus (Mac OS Extended) volume; folder2hfs reads HFS (Mac OS Standard) volumes only."},
    {"CLI_IMAGE_DAMAGED %@ %@", "The HFS volume in {} cannot be read: {}"},
    {"CLI_FOLDER_UNREADABLE %@ %@ %@", "The folder {} of the volume in {} cannot be read: {}"},
    {"CLI_CHECKING_VOLUME %@ %@", "Checking the volume '{}' in {}..."},
    {"CLI_CHECKING_PARTITION %@ %@ %@ %@", "Checking the volume '{}' in {} (HFS partition {} of {})..."},
    {"CLI_CHECK_PASSED %@ %@", "The volume '{}' passed the check of {}."},
    {"CLI_CHECK_FAILED %@ %@ %@", "The volume '{}' failed the check of {} (its status {}); its findings are above."},
    {"CLI_CHECKER_DID_NOT_RUN %@ %@", "The checker {} could not be run: {}."},
    {"CLI_OWN_CHECKER %@", "folder2hfs's own checker {}"},
    {"CLI_VOLUME_COPY_FAILED %@ %@", "The volume '{}' could not be copied out for the checker: {}."},
    {"UNKNOWN_NAME_ENCODING %@ %@", "'{}' is not a Mac encoding of names; the encodings are: {}."},
    {"NAME_ENCODING_UNAVAILABLE %@", "Names cannot be written in Mac {}: the ICU library here has no converter for it."},
    // Names that the encoding cannot give back (escapes in host names).
    {"EXTRACT_RENAMED_ESCAPED", "the name's encoding has no character for some of its bytes, written as %XX (a build gives the bytes back)"},
};

}  // namespace

std::string_view QWTextForKey(std::string_view key) {
    const auto* it = std::find_if(std::begin(kTexts), std::end(kTexts),
                                  [&](const auto& entry) { return entry.first == key; });
    return it == std::end(kTexts) ? std::string_view() : it->second;
}

bool QWHasTextForKey(std::string_view key) {
    return std::any_of(std::begin(kTexts), std::end(kTexts),
                       [&](const auto& entry) { return entry.first == key; });
}

std::vector<std::string_view> QWAllTextKeys() {
    std::vector<std::string_view> keys;
    for (const auto& entry : kTexts) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::string QWFormatText(std::string_view key, fmt::format_args args, size_t argCount) {
    std::string_view text = QWTextForKey(key);
    if (!text.empty()) {
        try {
            return fmt::vformat(text, args);
        } catch (const fmt::format_error&) {
            // Fall through: show the key and its arguments rather than nothing.
        }
    }
    std::string fallback(key);
    for (size_t i = 0; i < argCount; ++i) {
        fallback += " {}";
    }
    try {
        return fmt::vformat(fallback, args);
    } catch (const fmt::format_error&) {
        return std::string(key);
    }
}

std::string QWByteCountText(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace hfs
