/*
 * Turns message keys into English text from one constant table and fills in the arguments. A
 * lookup compares the whole key, and formatting takes the text found, lets fmt replace its
 * placeholders and falls back to the key itself when either step fails, so a wrong key or argument
 * list still leaves something to read. The table is private to this code and reached through the
 * functions below it. They keep no state between calls and change nothing shared, so callers need
 * no lock and no order of calls. Byte counts are worded separately, without the table.
 */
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
    {"BOOT_BLOCKS_NONE %@", "\"{}\" has no 'boot' resource 1: the boot blocks stay zero, so the disk is not startable."},
    {"BOOT_BLOCKS_UNREADABLE %@ %@", "\"{}\": {} The boot blocks stay zero, so the disk is not startable."},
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
    {"APP_EXTRACTED %@ %@ %@", "Extracted {} and {} into {}."},
    {"APP_EXTRACT_SKIPPED %@", "Left out, as they could not be read from the image: {}."},

    // The command-line tool.
    {"CLI_IMAGE_IS_SOURCE %@", "The image {} would overwrite the source; choose another with -o."},
    {"CLI_IMAGE_INSIDE_SOURCE %@ %@", "The image {} would lie inside the source folder {}; choose another place with -o."},
    {"CLI_PATH_NOT_FOUND %@ %@", "There is no item '{}' on the volume in {}."},
    {"CLI_NO_ROOT_FOLDER %@", "The volume in {} has no root folder."},
    {"CLI_OUTPUT_FAILED %@", "The listing could not be written: {}."},
    {"CLI_EXTRACT_SKIPPED %@ %@", "skipped: '{}': {}"},
    {"CLI_EXTRACT_SIDECAR %@ %@", "'{}': {}"},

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
    {"UNKNOWN_NAME_ENCODING %@ %@", "'{}' is not a Mac encoding of names; the encodings are: {}."},
    {"NAME_ENCODING_UNAVAILABLE %@", "Names cannot be written in Mac {}: the ICU library here has no converter for it."},
    // Damaged and truncated images: where the damage lies (tree, node,
    // record), what could be read anyway, and what extract could not write.
    {"TREE_NAME_CATALOG", "catalog"},
    {"TREE_NAME_EXTENTS", "extents overflow"},
    {"NODE_SHORT", "The {} node {} is damaged: it holds only {} bytes."},
    {"NODE_KIND_DAMAGED", "The {} node {} is damaged: its kind {} is neither leaf nor index."},
    {"NODE_HEIGHT_DAMAGED", "The {} node {} is damaged: its height {} does not fit its kind or the tree's depth."},
    {"NODE_CHILD_HEIGHT_DAMAGED", "The {} node {} is damaged: its height {} does not fit below node {} of height {}."},
    {"NODE_RECORD_COUNT_DAMAGED", "The {} node {} is damaged: it claims {} records, more than its {} bytes can hold."},
    {"NODE_RECORD_OFFSET_DAMAGED", "The {} node {} is damaged: the offset of its record {} runs past the node or into another record."},
    {"NODE_KEY_DAMAGED", "The {} node {} is damaged: its record {} has a key length of {}, which the record cannot hold."},
    {"NODE_RECORD_SHORT", "The {} node {} is damaged: its record {} ends before its contents do."},
    {"NODE_RECORD_TYPE_DAMAGED", "The {} node {} is damaged: its record {} has the unknown type {}."},
    {"NODE_RECORD_INVALID", "The {} node {} is damaged: its record {} cannot be used. {}"},
    {"NODE_LOOP", "The {} tree is damaged: its walk reached node {} twice."},
    {"NODE_NOT_IN_USE", "The {} tree is damaged: it names node {}, which its allocation map does not mark in use."},
    {"NODE_OUTSIDE_FILE", "The {} tree is damaged: its node {} lies outside the tree's file."},
    {"NODE_PAST_IMAGE_END", "The {} node {} lies past the end of the image, which ends at {}."},
    {"HEADER_NODE_SIZE_DAMAGED", "The {} tree's header node is damaged: its node size {} is not a power of two from 512 to 32768."},
    {"HEADER_MAP_DAMAGED", "The {} tree's header node is damaged: its map record lies outside the node."},
    {"MAP_NODE_DAMAGED", "The {} map node {} is damaged: its map record lies outside the node."},
    {"VOLUME_PAST_IMAGE_END %@ %@", "The image ends at {}, before the volume's structures at {} that were to be read."},
    {"FORK_PAST_IMAGE_END %@ %@ %@", "The {} fork of file {} lies past the end of the image, which ends at {}."},
    {"IMAGE_SHORTER_THAN_VOLUME %@ %@ %@", "The image ends at {}; its volume '{}' needs {}. What lay beyond the end is missing; the rest is read."},
    {"CATALOG_RECORD_LOST %@", "Its catalog record could not be read; the damaged catalog nodes: {}."},
    {"CATALOG_PART_LOST %@", "part of the catalog could not be read, and what it held is missing. {}"},
    {"CATALOG_ROOT_LOST", "the root folder's own record could not be read: its Finder information and dates are missing"},
    {"CLI_LISTING_INCOMPLETE %@", "The listing of the volume is incomplete: {}"},
    {"CLI_LISTING_MISSES_ITEM %@ %@ %@", "The listing of {} misses '{}': {}"},
    {"CLI_EXTRACT_MISSED_ITEM %@ %@", "  '{}': {}"},
    {"CLI_EXTRACT_INTERRUPTED %@ %@", "Interrupted ({}); the file being written was removed, and what was extracted before stays in {}."},

    // Checked before it replaces anything: one checking path for the tool and
    // the app, the three outcomes, the failed image kept aside, signals.
    {"CHECK_OWN_CHECKER", "folder2hfs's own checker"},
    {"CHECK_NOT_CHECKED %@ %@", "The volume '{}' was not checked: {}."},
    {"CHECK_WHY_NO_CHECKER", "no HFS checker is installed"},
    {"CHECK_WHY_NOT_STARTED %@", "the checker could not be started ({})"},
    {"CHECK_WHY_SIGNAL %@", "the checker was ended by a signal ({})"},
    {"CHECK_WHY_NO_ROOM %@", "there is no room for the copy of the volume that the checker reads ({})"},
    {"CHECK_WHY_COPY_FAILED %@", "the volume could not be copied out for the checker ({})"},
    {"CHECK_WHY_CANCELLED", "the check was stopped"},
    {"CHECK_HFSUTILS_LEFTOVERS", "Every finding is of the kinds hfsutils leaves in the volumes it writes (first-block fields set in file records, freed B-tree nodes not erased): harmless to a Mac, and mendable."},
    {"IMAGE_FAILED_CHECK_KEPT %@ %@", "The new image failed its check: it is kept as {}, and the earlier image {} is unchanged."},
    {"IMAGE_FAILED_CHECK_NEW %@ %@", "The new image failed its check: it is kept as {}, and nothing was written at {}."},
    {"IMAGE_FAILED_CHECK_NOT_KEPT %@ %@", "The new image failed its check and could not be kept as {}: {}; nothing was replaced."},
    {"IMAGE_SYNC_FAILED %@ %@", "{} could not be written to the disk: {}; nothing was replaced."},
    {"CLI_NOT_CHECKED_IN_PLACE %@", "{} is in place but was not checked: a checker that could not run says nothing against the image, but nothing verified it either."},
    {"CLI_NOT_CHECKED_IMAGE %@", "{} was not checked in full: a checker that could not run says nothing against the image, but nothing verified it either."},
    {"CLI_CHECK_INTERRUPTED %@", "Interrupted ({}); the check was stopped and nothing it made is left behind."},
    {"APP_NOT_AN_IMAGE %@", "{} holds no HFS volume for the checker to read."},

    // Changing an image in place: the journal that makes an edit one
    // transaction, the lock between our commands, images the kernel holds.
    {"JOURNAL_CHANGE_TOO_FAR %@ %@", "A change to {} at the offset {} lies beyond what a file can hold; nothing was changed."},
    {"JOURNAL_EXISTS %@ %@", "{} has the journal {} of an edit that did not finish; open the image again to roll that edit back before changing it."},
    {"JOURNAL_NOT_STARTED %@ %@", "The change to {} was not made, and the image is unchanged: {}"},
    {"JOURNAL_ROLLED_BACK %@ %@", "The change to {} failed, and the image was rolled back to what it was: {}"},
    {"JOURNAL_RESTORED_KEPT %@ %@ %@", "The change to {} failed, and the image was rolled back, but its journal {} could not be removed; the next open removes it: {}"},
    {"JOURNAL_KEPT %@ %@ %@", "The change to {} failed and could not be rolled back now; its journal {} rolls it back at the next open: {}"},
    {"JOURNAL_NOT_DURABLE %@ %@", "The change to {} was made, but the removal of its journal could not be synced to the disk: {}"},
    {"JOURNAL_STOPPED %@", "The change to {} stopped where a test's fault hook stopped it, as a killed program would."},
    {"JOURNAL_RECOVER_FAILED %@ %@", "The unfinished edit of {} could not be rolled back; its journal is kept for the next try: {}"},
    {"JOURNAL_DAMAGED %@ %@ %@", "The journal {} of {} cannot be played back: {}. Nothing was changed; the image may be half edited, so check it or restore it from a copy before you move the journal away."},
    {"JOURNAL_CUT_SHORT", "it ends before its last record"},
    {"JOURNAL_TOO_LONG", "it goes on past its last record"},
    {"JOURNAL_IMAGE_SHORTER", "the image is now shorter than before the edit, which no edit does"},
    {"JOURNAL_BAD_RECORD %@", "its record {} fails its checksum"},
    {"JOURNAL_RECORD_OUTSIDE %@", "its record {} lies outside the image"},
    {"JOURNAL_NOT_A_FILE", "it is not a regular file"},
    {"JOURNAL_FOREIGN", "it is not a journal of folder2hfs"},
    {"JOURNAL_NEWER_VERSION", "a newer folder2hfs wrote it"},
    {"IMAGE_LOCK_FAILED %@ %@", "{} could not be locked against other folder2hfs commands: {}."},
    {"IMAGE_LOCKED_BY_EDITOR %@", "{} is being changed by another folder2hfs command; try again when it has finished."},
    {"IMAGE_LOCKED_BY_READER %@", "{} is being read by another folder2hfs command; try again when it has finished."},
    {"IMAGE_MOUNTED %@ %@", "{} is mounted at {}; unmount it before changing it."},
    {"IMAGE_MOUNTED_THROUGH_LOOP %@ %@ %@", "{} is mounted at {} through the loop device {}; unmount it and detach the device before changing the image."},
    {"IMAGE_ON_LOOP_DEVICE %@ %@", "{} is attached to the loop device {}; detach it (losetup -d) before changing the image."},
    // Changing an image in place (src/edit/, the add/mkdir/rm/mv/set/bless verbs).
    {"EDIT_WRITE_FAILED %@ %@", "The image {} could not be written: {}."},
    {"EDIT_READ_FAILED %@ %@", "The image {} could not be read: {}."},
    {"EDIT_OPEN_FAILED %@ %@", "The image {} could not be opened for changing: {}."},
    {"EDIT_OUTSIDE_IMAGE %@ %@", "The volume points outside its image ({} bytes at offset {}); it is damaged, and nothing was changed."},
    {"EDIT_NO_VOLUME %@ %@", "The image {} holds no HFS volume that can be changed. {}"},
    {"EDIT_CHOOSE_PARTITION %@ %@", "The image {} holds {} HFS volumes; choose one with --partition (its number in the partition map or its name)."},
    {"EDIT_NO_SUCH_PARTITION %@ %@", "The image {} has no HFS partition numbered or named '{}'."},
    {"EDIT_BAD_MDB %@", "The master directory block of the volume in {} is damaged; nothing was changed."},
    {"EDIT_NOT_UNMOUNTED %@", "The volume in {} was not cleanly unmounted (an emulator may have it open, or crashed with it). Check it first (folder2hfs check); --force changes it anyway."},
    {"EDIT_VOLUME_LOCKED %@", "The volume in {} is locked; nothing was changed."},
    {"EDIT_ROLLED_BACK %@", "An edit of {} had been interrupted; the image was rolled back to where it was before it."},
    {"EDIT_ABANDONED", "An operation of this edit failed before; the edit cannot be committed."},
    {"EDIT_INTERNAL %@", "The edit stopped on an internal failure ({}); nothing was changed."},
    {"EDIT_CANCELLED", "The edit was cancelled; nothing was changed."},
    {"EDIT_BAD_NODE %@ %@", "Node {1} of the {0} tree is damaged; nothing was changed."},
    {"EDIT_NODE_SIZE %@ %@", "The {} tree has nodes of {} bytes; only 512-byte nodes can be changed."},
    {"EDIT_BAD_HEADER %@", "The header node or allocation map of the {} tree is damaged; nothing was changed."},
    {"EDIT_TREE_FULL %@", "The {} tree has no free node left."},
    {"EDIT_DUPLICATE_KEY %@", "The {} tree holds that key already."},
    {"EDIT_KEY_NOT_FOUND %@", "The {} tree does not hold the key looked for."},
    {"EDIT_TREE_NO_ROOM %@ %@ %@ %@", "The {} file is full and the volume has no room to grow it: it needs {} bytes, {} are free ({} short); nothing was changed."},
    {"EDIT_TREE_FRAGMENTED %@ %@", "The {} file is full and would need a fourth extent to grow by {} bytes, which checkers reject; nothing was changed."},
    {"EDIT_VOLUME_FULL %@ %@ %@ %@", "The volume has no room for {}: it needs {} bytes, {} are free ({} short); nothing was changed."},
    {"EDIT_BAD_NAME %@", "'{}' cannot be an HFS name (1 to 31 characters of the volume's encoding)."},
    {"EDIT_BAD_RECORD", "A catalog record of the volume is damaged; nothing was changed."},
    {"EDIT_BAD_THREAD %@", "The catalog thread of item {} is missing or damaged; nothing was changed."},
    {"EDIT_BAD_EXTENTS %@", "The extents of file {} are damaged; nothing was changed."},
    {"EDIT_NOT_FOUND %@", "The volume has no item '{}'."},
    {"EDIT_NOT_A_FOLDER %@", "'{}' on the volume is not a folder."},
    {"EDIT_EXISTS %@", "'{}' is on the volume already; --replace replaces it."},
    {"EDIT_REPLACE_KIND %@", "'{}' on the volume is a folder where the source is a file, or a file where it is a folder; it was not replaced."},
    {"EDIT_NO_CNID", "The volume has no catalog node ID left for a new item."},
    {"EDIT_FOLDER_FULL %@", "The folder '{}' would hold more than 65535 items."},
    {"EDIT_FOLDER_NOT_EMPTY %@ %@", "The folder '{}' is not empty (items in it: {}); -r removes it with them."},
    {"EDIT_ROOT_NOT_REMOVABLE", "The volume's root folder cannot be removed."},
    {"EDIT_ROOT_NOT_MOVABLE", "The volume's root folder cannot be moved; `set IMAGE / --name` renames the volume."},
    {"EDIT_MOVE_INTO_ITSELF %@ %@", "The folder '{}' cannot be moved to '{}', inside itself."},
    {"EDIT_FOLDER_HAS_NO_CODES %@", "'{}' is a folder: it has no type, creator or lock."},
    {"EDIT_ROOT_NAME_LOCKED", "The root folder's name cannot be locked: checkers report a volume whose root is."},
    {"EDIT_SOURCE_CHANGED %@", "{} became shorter while it was being added; nothing was changed."},
    {"EDIT_UNREADABLE %@ %@", "{} cannot be read ({}); nothing was changed."},
    {"EDIT_BLESSED_WITHOUT_SYSTEM %@", "'{}' holds no System file; it is blessed, and the boot blocks stay as they were."},
    {"EDIT_BOOT_BLOCKS_NONE %@", "'{}' has no 'boot' resource 1; the boot blocks stay as they were."},
    {"CLI_EDIT_ADDED %@ %@", "Added {} to '{}'."},
    {"CLI_EDIT_MADE %@", "Made the folder {}."},
    {"CLI_EDIT_REMOVED %@", "Removed {}."},
    {"CLI_EDIT_MOVED %@ %@", "Moved '{}' to '{}'."},
    {"CLI_EDIT_SET %@", "Set the Finder information of '{}'."},
    {"CLI_EDIT_RENAMED_VOLUME %@", "Named the volume '{}'."},
    {"CLI_EDIT_BLESSED %@", "Blessed the folder '{}'."},
    {"CLI_EDIT_BAD_TYPE_MAP %@", "The type map {} cannot be used."},
    {"CLI_EDIT_BAD_CODE %@", "'{}' is not a four-character code."},
    {"CLI_EDIT_BAD_FLAG %@", "'{}' is not a Finder flag: invisible, locked, bundle, custom-icon, stationery, name-locked, alias."},
    {"CLI_EDIT_BAD_LABEL %@", "'{}' is not a label: 0 (none) to 7."},
    {"CLI_EDIT_NAME_NEEDS_ROOT %@", "--name names the volume and goes with the path '/', not '{}'."},
    {"CLI_EDIT_BAD_DATE %@", "'{}' is not a date: YYYY-MM-DD, optionally with HH:MM or HH:MM:SS."},
    // Volumes beyond 2 GiB: the Mac OS they need, the disks and files they cannot hold.
    {"VOLUME_NEEDS_SYSTEM_7_5 %@", "A volume of {} needs System 7.5 or later: older systems mount HFS volumes of up to 2 GB."},
    {"VOLUME_NEEDS_SYSTEM_7_5_2 %@", "A volume of {} needs System 7.5.2 or later (or Mac OS 8 or 9): older systems mount HFS volumes of up to 4 GB."},
    {"FORK_TOO_BIG_FOR_BLOCKS %@ %@ %@", "{} is too big for this volume: its fork of {} bytes takes 2 GiB or more in allocation blocks of {} bytes, and a Mac reads forks of less than 2 GiB in all."},
    {"PARTITIONED_DISK_TOO_BIG %@ %@", "A partitioned disk of {} is more than the {} its partition map can count in 512-byte blocks."},
    // Names that the encoding cannot give back (escapes in host names).
    {"EXTRACT_RENAMED_ESCAPED", "the name's encoding has no character for some of its bytes, written as %XX (a build gives the bytes back)"},
    // ---- Changing an image, second round: the desktop database ----
    {"EDIT_DESKTOP_REMOVED %@", "The Finder's desktop database ({}) was removed; the Finder rebuilds it the next time it starts from or mounts the volume."},
    {"CLI_EDIT_DESKTOP_STALE %@", "The volume has a Finder desktop database, which does not know the application {}: the Finder shows no icon for it and cannot open its documents until the desktop is rebuilt: an add with --rebuild-desktop removes the database, so that the Finder rebuilds it at its next start."},
    // What an image is (folder2hfs info), the build's summary line, what blessing did not do, -v.
    {"INFO_IMAGE %@ %@", "{}: {}"},
    {"INFO_KIND_BARE %@", "a bare HFS volume of {}"},
    {"INFO_KIND_PARTITIONED %@ %@", "a partitioned disk of {} with an Apple partition map of {}"},
    {"INFO_KIND_DISKCOPY %@ %@", "a DiskCopy 4.2 disk of {} named '{}'"},
    {"INFO_ONE_ENTRY", "1 entry"},
    {"INFO_ENTRIES %@", "{} entries"},
    {"INFO_MAP_ENTRY %@ %@ %@ %@ %@ %@", "Map entry {}: {} '{}' at block {}, {} blocks ({})"},
    {"INFO_VOLUME %@ %@ %@ %@", "Volume {} of {}: '{}' at byte {}"},
    {"INFO_SIZE %@ %@ %@", "Size: {} in {} allocation blocks of {} bytes"},
    {"INFO_FREE %@ %@", "Free: {} ({} blocks)"},
    {"INFO_COUNTS %@ %@", "Contents: {} in {}"},
    {"INFO_ONE_FILE", "1 file"},
    {"INFO_FILES %@", "{} files"},
    {"INFO_ONE_FOLDER", "1 folder"},
    {"INFO_FOLDERS %@", "{} folders"},
    {"INFO_CREATED %@", "Created: {}"},
    {"INFO_MODIFIED %@", "Modified: {}"},
    {"INFO_BACKED_UP %@", "Backed up: {}"},
    {"INFO_NEVER", "never"},
    {"INFO_NOT_BLESSED", "Blessed folder: none, so the disk is not startable"},
    {"INFO_FOLDER_ID %@", "the folder of ID {} (not found in the catalog)"},
    {"INFO_BLESSED_STARTABLE %@", "Blessed folder: {}; its boot blocks make the disk startable"},
    {"INFO_BLESSED_NOT_STARTABLE %@", "Blessed folder: {}; the boot blocks are zero, so the disk is not startable"},
    {"INFO_BLESSED_UNKNOWN_BOOT %@", "Blessed folder: {}; the boot blocks do not start with the 'LK' of boot code, so the disk is not startable"},
    {"INFO_CLEAN", "Unmounted cleanly: yes"},
    {"INFO_NOT_CLEAN", "Unmounted cleanly: no (a Mac checks the volume before it mounts it)"},
    {"INFO_LOCKED", "Locked: yes (by software)"},
    {"INFO_NEEDS_ANY", "Mac OS needed: any (a volume of up to 2 GB)"},
    {"INFO_NEEDS_SYSTEM_7_5", "Mac OS needed: System 7.5 or later (a volume over 2 GB)"},
    {"INFO_NEEDS_SYSTEM_7_5_2", "Mac OS needed: System 7.5.2 or later (a volume over 4 GB)"},
    {"CLI_BUILD_SUMMARY %@ %@ %@ %@ %@", "Wrote {}: {}, {} free, {} in {}"},
    {"BLESS_NOT_SYSTEM_TYPES %@ %@ %@ %@", "\"{}\" holds files named System and Finder but is not blessed: a System file needs type 'zsys' and creator 'MACS' (this one has type {} and creator {}), a Finder type 'FNDR' (this one has type {}). Give them their types (in a ._ AppleDouble file beside each) to make the disk startable."},
    {"BLESS_NO_TYPE", "none"},
    {"BOOT_BLOCKS_NO_SYSTEM %@", "\"{}\" holds no System file (type 'zsys', creator 'MACS'): it is blessed, but the boot blocks stay zero, so the disk is not startable."},
    {"CLI_ITEM_IN %@", "{}"},
    {"CLI_ITEM_OUT %@ %@", "{} -> {}"},
    // The packaged programs: hfscheck's own help, usage and version lines.
    {"HFSCHECK_HELP", "Usage: hfscheck [-n] IMAGE\n"
                      "Checks the HFS volume (Mac OS Standard) that IMAGE holds from its first byte, and never repairs it.\n"
                      "It prints what it checks and each problem it finds.\n"
                      "\n"
                      "Options:\n"
                      "  -n             Answer no to every repair (accepted so that hfscheck runs as a host fsck.hfs does)\n"
                      "  -h, --help     Print this help and exit\n"
                      "  --version      Print the version and exit\n"
                      "\n"
                      "Exit status: 0 the volume is valid; 4 problems found; 8 the image could not be read, or bad usage."},
    {"HFSCHECK_USAGE", "Usage: hfscheck [-n] IMAGE (hfscheck --help tells more)"},
    {"HFSCHECK_VERSION %@", "hfscheck {}"},
    // Messages that name the cause and the next step; defaults for what users give.
    {"CLI_USAGE_LINE %@ %@", "usage: {} ('{} --help' tells more)."},
    {"CLI_SIZE_AND_FREE_CONFLICT %@ %@", "--size {} cannot keep the {} of free space that --free asks for: the two options conflict (the contents are not to blame); give a larger --size, less --free, or only one of them."},
    {"VOLUME_SIZE_TOO_SMALL_WITH_FREE", "'{}' with the {} of free space that --free asks for does not fit in a volume of {}: the two need at least {}; give a larger --size, less --free, or only one of them."},
    {"CLI_ONE_FOLDER", "1 folder"},
    {"CLI_FOLDERS %@", "{} folders"},
    {"CLI_ONE_FILE", "1 file"},
    {"CLI_FILES %@", "{} files"},
    {"CLI_ONE_BYTE", "1 byte"},
    {"CLI_BYTES %@", "{} bytes"},
    {"CLI_ONE_ITEM", "1 item"},
    {"CLI_ITEMS %@", "{} items"},
    {"CLI_EXTRACT_COUNTED %@ %@ %@ %@", "{}: {}, {}, {}."},
    {"CLI_EXTRACT_MISSED_COUNTED %@", "{} could not be extracted:"},
    {"CLI_EXTRACT_NOT_EMPTY %@", "{} exists and is not an empty folder; --force writes into it, replacing the files of the same names (or give another folder with -o)."},
    {"CLI_RENAMED_BECAUSE %@ %@ %@", "renamed '{}' to '{}': {}"},
    {"CLI_RENAME_TAKEN %@", "an item named '{}' is already in that folder (HFS names ignore case)"},
    {"CLI_RENAME_HELD %@", "'{}' is already in that folder (HFS names ignore case)"},
    {"CLI_RENAME_TOO_LONG %@", "an HFS name holds {} bytes at most"},
    {"CLI_RENAME_VOLUME_TOO_LONG %@", "an HFS volume name holds {} bytes at most"},
    {"CLI_RENAME_NO_CHARACTERS %@", "the {} encoding has no characters for some of it"},
    {"CLI_RENAME_OTHER_ENCODING %@ %@", "the {} encoding has no characters for some of it; use --encoding {} to keep it"},
    {"CLI_RENAME_NOT_A_NAME", "it is not a name an HFS volume can hold as it is"},
    {"CLI_SOURCE_UNREADABLE %@ %@", "{} cannot be read: {}."},
    {"CLI_TARGET_IS_DEVICE %@ %@", "{} is a device; folder2hfs writes image files only. Build the image to a file, then write it to the card or disk with: dd if=IMAGE of={} bs=1M conv=fsync"},
    {"CLI_DECODED_NAME_DIFFERS %@ %@", "'{}' holds the Mac file '{}', which goes on the volume under the name stored in it."},
    {"IMAGE_MODE_NOT_KEPT %@ %@", "The new {} could not be given the permissions of the one it replaces ({}); it has the default ones."},
    {"UNREADABLE_ITEMS_SKIP_HINT", "Skipping unreadable items (--skip-unreadable) leaves them out and builds the rest."},
    {"CLI_CHECKING_DISKCOPY %@ %@", "Checking the volume '{}' of the DiskCopy image {}..."},
    {"CLI_DATE_CLAMPED %@ %@", "{}: the {} cannot be held by HFS, whose dates run from 1904 to 2040; the nearest date it can hold is stored."},
    {"CLI_DATE_CREATION", "creation date"},
    {"CLI_DATE_MODIFICATION", "modification date"},
    {"CLI_DATE_BACKUP", "backup date"},
    {"CLI_DATES_AND", " and "},
    // ---- Containers: finding volumes, wrapped and compressed images, convert ----
    {"MAP_ENDS_EARLY %@ %@", "The partition map counts {} entries, but the file ends after entry {}; the scan stops there."},
    {"MAP_ENTRY_DAMAGED %@", "Partition map entry {} is damaged (it lacks the \"PM\" signature); it is skipped."},
    {"MAP_ENTRY_EMPTY %@", "Partition map entry {} is an Apple_HFS partition of no blocks; it is skipped."},
    {"MAP_ENTRY_PAST_END %@ %@", "Partition map entry {} starts at byte {}, past the end of the file; it is skipped."},
    {"MAP_MORE_SKIPPED %@", "{} more partition map entries are skipped for such reasons."},
    {"MAP_ENDS_DAMAGED %@ %@", "The partition map counts {} entries, but the blocks after entry {} hold none; the scan stops there."},
    {"VOLUME_WRAPS_HFS_PLUS %@", "The HFS volume '{}' is only the wrapper of an HFS Plus (Mac OS Extended) volume, which folder2hfs does not read; it is left out (--wrapper shows the wrapper)."},
    {"IMAGE_HFS_PLUS_WRAPPED", "The image holds an HFS Plus (Mac OS Extended) volume in an HFS wrapper; folder2hfs reads HFS (Mac OS Standard) volumes only."},
    {"CLI_HFS_PLUS_WRAPPED %@", "{} holds an HFS Plus (Mac OS Extended) volume in an HFS wrapper, which folder2hfs does not read; the wrapper holds only a note for old systems (--wrapper shows it)."},
    {"CLI_IMAGE_CONTAINER_DAMAGED %@ %@", "{} is a damaged disk image. {}"},
    {"CLI_STUFFIT_ARCHIVE %@", "{} is a StuffIt archive, not a disk image: expand it first (the unar package does that), then give folder2hfs the image that comes out."},
    {"CLI_BINHEX_FILE %@", "{} is a BinHex file that holds no disk image folder2hfs can read (or that does not decode: a character outside its alphabet, a CRC wrong, cut short)."},
    {"UDIF_BAD_TRAILER", "The UDIF trailer ('koly') gives ranges that do not fit the file."},
    {"UDIF_NO_BLOCK_TABLE", "The UDIF property list holds no block table (no 'blkx' data)."},
    {"UDIF_BAD_TABLE %@", "UDIF block table {} is damaged (no 'mish' signature, or chunks past its end)."},
    {"UDIF_UNSUPPORTED_COMPRESSION %@", "The UDIF chunks are compressed with {}, which folder2hfs does not read; convert it on a Mac (hdiutil convert -format UDZO) or expand it with 7-Zip (7zz x) first."},
    {"UDIF_UNKNOWN_CHUNK %@ %@", "UDIF block table {1} holds a chunk of the undocumented type {0}, which folder2hfs does not read."},
    {"UDIF_BAD_CHUNK %@ %@", "Chunk {} of UDIF block table {} lies outside its sectors or the file's data."},
    {"UDIF_OVERLAPPING_CHUNKS %@", "Two UDIF chunks both claim sector {}."},
    {"UDIF_BAD_COMPRESSED_CHUNK %@", "the UDIF chunk at sector {} does not expand to its length"},
    {"EDIT_COMPRESSED_IMAGE %@", "{} is a compressed or encoded disk image (UDIF, DiskCopy 6 or BinHex), which folder2hfs reads but does not change; convert it to a plain image first (folder2hfs convert IN -o OUT --format bare) and change that."},
    {"UDIF_COMPRESS_FAILED", "zlib could not compress a chunk of the UDIF image."},
    {"CONVERT_NOT_A_FLOPPY %@", "A DiskCopy 4.2 image holds a floppy disk of 400K, 720K, 800K or 1440K; this volume is {}."},
    {"CONVERT_CHOOSE_VOLUME %@", "The image holds {} HFS volumes; choose one with --partition N (N as check numbers them)."},
    {"CONVERT_NO_SUCH_VOLUME %@ %@", "There is no volume {}: the image holds {} HFS volumes."},
    {"CONVERT_CHECK_FAILED %@ %@", "The converted image {} did not pass the check ({}); nothing was written."},
    {"CONVERT_NO_VOLUME %@", "{} holds no HFS volume to convert."},
    {"CLI_CONVERTED %@ %@", "Wrote {} from {}."},
    {"NDIF_BAD_MAP", "The block map ('bcem' resource) of the DiskCopy 6 image is damaged: its chunks run past its end."},
    {"NDIF_SEGMENTED", "The DiskCopy 6 image is one segment of several, which folder2hfs does not join; join them on a Mac first."},
    {"NDIF_ENCRYPTED", "The DiskCopy 6 image is encrypted, which folder2hfs does not read."},
    {"NDIF_UNSUPPORTED_COMPRESSION %@", "The DiskCopy 6 image's chunks are compressed with {}, which folder2hfs does not read; convert it on a Mac (to a UDIF .dmg or a DiskCopy 4.2 image) first."},
    {"NDIF_UNKNOWN_CHUNK %@ %@", "Chunk {1} of the DiskCopy 6 image's block map has the undocumented type {0}, which folder2hfs does not read."},
    {"NDIF_BAD_CHUNK %@", "Chunk {} of the DiskCopy 6 image's block map lies outside the disk or the data fork, or out of order."},
    {"CLI_NDIF_FORK_MISSING %@", "{} is not a disk image: it holds no HFS volume and no partition map. If it is a DiskCopy 6 image (NDIF), its block map was in its resource fork, which did not come with it: read the .bin, .hqx or .sit file it came in (a .sit expanded with unar first, keeping forks), or keep its ._NAME AppleDouble file beside it."},
    {"INFO_STORED_UDIF", "Stored in a UDIF image (.dmg), decompressed as it is read"},
    {"INFO_STORED_NDIF", "Stored in a DiskCopy 6 image (NDIF), its block map in the resource fork"},
    {"INFO_STORED_BINHEX", "Stored in a BinHex file, decoded as it is read"},
    {"INFO_STORED_MACBINARY", "Stored as the data fork of a MacBinary file"},
    {"INFO_STORED_APPLESINGLE", "Stored as the data fork of an AppleSingle file"},
    {"IMAGE_STUFFIT_ARCHIVE", "The file is a StuffIt archive, not a disk image: expand it first (the unar package does that)."},
    {"IMAGE_BINHEX_FILE", "The file is a BinHex file that holds no disk image (or does not decode)."},
};

}  // namespace

// Gives the raw text with its placeholders still in it, so a text that takes arguments has to go
// through QWFormatText before anyone reads it. For "NODE_NOT_FOUND" the result is "B-tree node {}
// was not found.", braces included. The view points at a string literal, so it stays valid for the
// whole run and the caller may keep it without copying. An unknown key is no error here: it gives
// an empty view, which the caller has to test for.
std::string_view QWTextForKey(std::string_view key) {
    // The search walks the table from the top and stops at the first equal key, so the entries may
    // stand in any order and can be grouped by subject. Two entries with the same key would
    // compile, but the later one could not be reached from here. The comparison is exact in case
    // and length, and a marker such as " %@" belongs to the key: "CREATE_FAILED" does not find
    // "CREATE_FAILED %@". A miss costs a pass over the whole table, which matters if a caller
    // looks up unknown keys in a loop.
    const auto* it = std::find_if(std::begin(kTexts), std::end(kTexts),
                                  [&](const auto& entry) { return entry.first == key; });
    // The end position is one past the last entry and must not be read, so the test comes before
    // the access to the text. On a miss the view has length 0 and a null data pointer: check it
    // with empty() and don't hand its data() to a function that expects a C string.
    return it == std::end(kTexts) ? std::string_view() : it->second;
}

// Answers whether the key has an entry at all, which an empty result of QWTextForKey cannot tell
// apart from an entry whose text is empty. QWFormatText does not make this distinction: it treats
// both cases as a missing text and shows the key. "CREATING_IMAGE" gives true here and
// "creating_image" gives false, since case counts.
bool QWHasTextForKey(std::string_view key) {
    // This has to compare keys in the same way as QWTextForKey. If one of the two began to ignore
    // case or to drop the " %@" endings and the other did not, a key could be reported as present
    // and still give no text, or the other way round. The walk ends at the first match, so a key
    // near the top of the table is found sooner than one near its end.
    return std::any_of(std::begin(kTexts), std::end(kTexts),
                       [&](const auto& entry) { return entry.first == key; });
}

// Lets code outside walk the keys, since the table itself has internal linkage and cannot be named
// elsewhere. Each call builds a new vector that belongs to the caller, who may sort or shorten it
// without any effect on later lookups. The keys come in table order, not alphabetically. A caller
// that wants the texts too can pass each key to QWTextForKey, at the price of one search per key.
std::vector<std::string_view> QWAllTextKeys() {
    std::vector<std::string_view> keys;
    for (const auto& entry : kTexts) {
        // Only the view is copied, not the characters. It refers to the literal in the table
        // rather than to the loop variable or the vector, so the keys outlive both, and the vector
        // may grow or be destroyed without harm to a view taken from it. Nothing is filtered or
        // merged here: a key entered twice in the table would be listed twice, which is how a
        // duplicate that QWTextForKey hides can be seen.
        keys.push_back(entry.first);
    }
    return keys;
}

// Tries three forms in turn: the table's text with the arguments put in, then the key followed by
// the arguments, then the bare key. A format_error from either attempt is caught, so a mistake in
// a text or at a call site changes the wording of a message instead of ending the operation that
// reports it. Other exceptions, such as a failed allocation, still reach the caller. The argument
// list only refers to values held by the caller, so they have to live until this returns. Its
// length comes separately in argCount, and the two must agree.
std::string QWFormatText(std::string_view key, fmt::format_args args, size_t argCount) {
    std::string_view text = QWTextForKey(key);
    // An empty text has to be kept away from fmt: formatting it would succeed and give an empty
    // string, and the message would vanish without a trace. With the test, an unknown key goes
    // straight to the fallback. For example "CREATE_FAILED", which lacks the ending of the real
    // key, with the argument "disk full" comes out as "CREATE_FAILED disk full".
    if (!text.empty()) {
        // The texts are picked at run time, so the compiler cannot compare their placeholders with
        // the arguments, and a mismatch shows up only as an exception from this call. Too few
        // arguments throw, and so does a placeholder whose format does not suit its argument, such
        // as {:x} given a string. Too many arguments do not throw: fmt leaves the extra ones out,
        // so that mistake passes unnoticed. The markers in the key are not checked against
        // anything either; "NODE_SHORT" has none, yet its text takes three arguments.
        try {
            // Plain {} placeholders take the arguments in order, while numbered ones choose them
            // by position from 0. "EDIT_BAD_NODE %@ %@" with "catalog" and 12 uses {1} first and
            // {0} second, and gives "Node 12 of the catalog tree is damaged; nothing was changed."
            // The call sites therefore keep their order when the sentence needs another one. One
            // text must not mix both styles, as fmt rejects that. A literal brace in a text has to
            // be doubled, while a percent sign needs nothing, since it has no meaning to fmt.
            return fmt::vformat(text, args);
        } catch (const fmt::format_error&) {
            // Fall through: show the key and its arguments rather than nothing.
        }
    }
    // Reached for a missing text and for a text that did not fit its arguments. The key becomes
    // the start of a new format string, which needs its own copy because a view cannot be
    // extended. The markers in a key stay as they are: an unknown key "FOO %@" with the argument 7
    // gives "FOO %@ 7". A failed first attempt leaves nothing behind to clear away, as its partial
    // output went with the exception.
    std::string fallback(key);
    // Adds one placeholder for each argument, so the reader sees all the values even when the text
    // wanted another number of them. "NODE_SHORT" needs three; called with only "catalog" and 7 it
    // fails above, becomes "NODE_SHORT {} {}" here and ends as "NODE_SHORT catalog 7". If argCount
    // were lower than the real number, the last values would be missing from the message. If it
    // were higher, the attempt below would throw and only the key would be left. With no arguments
    // the loop adds nothing and the key stands alone.
    for (size_t i = 0; i < argCount; ++i) {
        // The space keeps the values apart from the key and from each other. The placeholder
        // carries no format of its own, so it accepts a value that the text's own placeholder
        // refused. The key "leaf nodes for BTree ID 0x%x:" given the string "cat" fails on {:x} in
        // its text, but here it becomes "leaf nodes for BTree ID 0x%x: cat".
        fallback += " {}";
    }
    // The second attempt needs its own guard because the key is now read as format syntax, and a
    // key can hold anything. A lone brace in it is an error to fmt. A key that contains {} takes
    // the first argument for itself and leaves too few for the placeholders added after it: "A {}"
    // with one argument becomes "A {} {}", which asks for two and throws.
    try {
        // The arguments can be used again after the failed attempt, because formatting only reads
        // them and does not use them up. The key goes through fmt even when there are no
        // arguments, so a doubled brace in an unknown key would come out as a single one.
        return fmt::vformat(fallback, args);
    } catch (const fmt::format_error&) {
        // The last resort does no formatting, so nothing in the key can make it fail in that way,
        // and braces appear exactly as they were passed. The argument values are lost at this
        // point, but the key still shows which message was meant. The copy gives the caller a
        // string that does not depend on the storage behind the key.
        return std::string(key);
    }
}

// Words a byte count for people: a whole number of bytes below 1024, otherwise one decimal in the
// largest unit up to TiB that leaves at least 1 before the point. The steps are powers of 1024, so
// 819200 gives "800.0 KiB" and 1474560 gives "1.4 MiB". The result is rounded and cannot be turned
// back into the exact count; a message that needs that has to print the number itself. The unit
// names stand here and not in the table, whose size entries use KB, MB and GB instead.
std::string QWByteCountText(uint64_t bytes) {
    // Small counts leave early because they are exact as they stand and need no decimal: 0 gives
    // "0 B" and 1023 gives "1023 B". Without this line the division below would turn 512 into "0.5
    // KiB". It also means that the value below starts at 1.0 or more, so the first unit in the
    // list is the right starting point.
    if (bytes < 1024) return fmt::format("{} B", bytes);
    // The order matters: each entry is 1024 times the one before it, and the loop moves one place
    // for each division. Plain bytes are absent because they were handled above. A larger unit can
    // be added at the end without any other change, since the loop takes its limit from the size
    // of this array. One put in anywhere else would give wrong names to the values after it.
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    // This first division belongs to index 0, KiB, so the two have to start together. The count is
    // converted before dividing, because integer division would drop the fraction: 1536 has to
    // become 1.5 and not 1. A double holds whole numbers exactly up to 2 to the power 53; beyond
    // that the conversion may round, but by far less than the one decimal shown can reveal.
    // Dividing by 1024 adds no error, as it only changes the exponent.
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the first value below 1024 or at the last unit, whichever comes first. The
    // comparison includes 1024 itself, so 1048576 bytes, which start as 1024.0 KiB, move on to
    // "1.0 MiB". The second condition keeps the index inside the array: at TiB it is 3, and 3 + 1
    // is not below 4. Larger counts therefore stay in TiB with a long number; the highest 64-bit
    // count comes out as "16777216.0 TiB". Writing unit + 1 also avoids a subtraction on an
    // unsigned size.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        // The division and the step to the next unit must happen together, or the number and its
        // unit would no longer match. For 5368709120 bytes the value starts as 5242880.0 KiB,
        // becomes 5120.0 MiB in the first pass and 5.0 GiB in the second, where the loop ends with
        // index 2.
        value /= 1024.0;
        ++unit;
    }
    // Rounding happens only here, after the unit is settled, so the loop works with the full
    // value. The decimal is kept even when it is zero, as in "20.0 MiB" for 20971520 bytes, which
    // gives sizes in the same unit the same shape. The decimal sign is a point whatever the locale
    // of the host, because fmt uses the locale only when the format asks for it.
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace hfs
