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
    {"INVALID_THREAD_TYPE", "A thread record has a type other than folder thread or file thread."},
    {"INAPPROPRIATE_RECORD_TYPE", "The catalog record has the wrong type for this operation."},
    {"INAPPROPRIATE_NODE_TYPE", "The B-tree node has the wrong kind for this tree."},
    {"UNSUPPORTED_NODE_TYPE", "The B-tree node has an unknown kind."},
    {"UNUSED_TREE_NODE", "The B-tree node is not marked in use in the tree's allocation map."},
    {"UNALLOCATED_CATALOG_BLOCK", "The catalog node lies outside the catalog file's extents."},
    {"EXTRA_BTREE_HEADER", "The B-tree has a second header node."},
    {"NO_CATALOG_HEADER", "The catalog tree has no header node."},
    {"NO_EXTENTS_HEADER", "The extents tree has no header node."},
    {"NODE_NOT_FOUND", "The B-tree node was not found."},
    {"NODE_OVERFLOW", "The records do not fit in one B-tree node."},
    {"BAD_NODE_HEIGHT", "B-tree node {} of kind {} has the impossible height {}."},
    {"BAD_CHILD_HEIGHT", "B-tree node {} has height {} below an index node of height {}."},
    {"TOO_MANY_RECORDS", "B-tree node {} claims {} records, more than its {} bytes can hold."},
    {"BAD_RECORD_OFFSET", "Record {} of B-tree node {} lies outside the node or overlaps another record."},
    {"BAD_KEY_LENGTH", "Record {} of B-tree node {} has a key length of {}, which its record or tree cannot hold."},
    {"TREE_LOOP", "The B-tree walk reached node {} twice: the tree is damaged."},
    {"EMPTY_CHILD_NODE", "B-tree node {} holds no record for an index record to point at."},
    {"NO_CATALOG_TREE", "The record belongs to no volume with a catalog tree."},
    {"Abstract Superclass", "This operation is provided only by subclasses."},
    {"UNKNOWN_ERROR", "An unknown error occurred."},
    {"OUT_OF_MEMORY", "Out of memory."},
    {"INTERNAL_ERROR", "Internal error: a block lies beyond the volume bitmap."},

    // Building a volume.
    {"FILE_NOT_FOUND", "The source item could not be found."},
    {"FILE_TOO_BIG", "A file or the whole source is too big for an HFS volume."},
    {"CANT_REPLACE_FOLDER", "The image would replace a folder."},
    {"NO_LOCAL_URL", "A file record has no source file."},
    {"IO_ERROR", "A file yielded fewer bytes than its length promised."},
    {"%@: %@", "{}: {}"},
    {"INVALID_BINHEX %@", "{} is no longer a valid BinHex file."},
    {"TYPE_MAP_UNREADABLE %@", "The type map {} cannot be read."},
    {"TYPE_MAP_BAD_LINE %@ %@", "The type map {}, line {}: expected \"extension TYPE CREATOR\"."},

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

    // Diagnostic log.
    {"warning! unusual block size %lu", "warning! unusual block size {}"},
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

}  // namespace hfs
