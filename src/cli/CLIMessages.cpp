/*
 * Builds the sentences that tell a user what a build changed: a renamed item, a decoded file's
 * different name, a date moved into range. A rename is explained by running the name conversion
 * again and comparing its stages with the name that was stored. The answers hold only while the
 * thread's current encoding and reference date are those of the build. Wording is looked up by key
 * in the text table, and file names pass through printableText before they are shown.
 */
#include "cli/CLIMessages.h"

#include "cli/CLIText.h"
#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildOptions.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSNameMapping.h"
#include "host/HostItem.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// The first other available encoding in which every character of the name
// has a byte (the strict conversion of HFS names succeeds); empty for none.
std::string encodingKeeping(std::string_view hostName) {
    const HFSNameEncoding current = HFSCurrentNameEncoding();
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all()) {
        if (encoding == current || !encoding.isAvailable()) continue;
        // The conversion uses the thread's current encoding, so each candidate is made current for
        // one pass of the loop.
        HFSNameEncodingScope scope(encoding);
        if (!HFSSerialization::encodeHFSFilename(hostName).empty()) return encoding.name();
    }
    return {};
}

}  // namespace

std::string countText(uint64_t count, std::string_view oneKey, std::string_view manyKey) {
    return count == 1 ? QWLocalizedText(oneKey) : QWLocalizedText(manyKey, count);
}

std::string renameReason(std::string_view hostName, std::string_view hfsName, bool isVolumeName,
                         std::string_view holder) {
    if (!holder.empty()) return QWLocalizedText("CLI_RENAME_HELD %@", printableText(holder));
    // Converts the name as if the folder held nothing else. If `a` alone gives `a` but was stored
    // as `a& 2`, another item had the name; a volume name has no siblings and skips that test.
    const Bytes alone = isVolumeName ? HFSVolumeNameForHostName(hostName) : HFSEntryNameForHostName(hostName);
    const std::string aloneName = HFSHostNameForMacRoman(alone);
    // The name the item would have had alone is another item's in that folder.
    if (!isVolumeName && aloneName != hfsName)
        return QWLocalizedText("CLI_RENAME_TAKEN %@", printableText(aloneName));
    // The unshortened conversion, so its size can be held against the limit: 40 bytes for an item
    // exceed 31 and count as too long.
    const Bytes whole = HFSMacRomanNameForHostName(hostName);
    const bool converted = !HFSSerialization::encodeHFSFilename(hostName).empty();
    const size_t limit = isVolumeName ? kHFSLongestVolumeName : kHFSLongestFilename;
    std::string reason;
    if (!converted) {
        const std::string keeping = encodingKeeping(hostName);
        reason = keeping.empty() ? QWLocalizedText("CLI_RENAME_NO_CHARACTERS %@", HFSCurrentNameEncoding().name())
                                 : QWLocalizedText("CLI_RENAME_OTHER_ENCODING %@ %@",
                                                   HFSCurrentNameEncoding().name(), keeping);
    }
    if (whole.size() > limit) {
        const std::string tooLong = isVolumeName ? QWLocalizedText("CLI_RENAME_VOLUME_TOO_LONG %@", limit)
                                                 : QWLocalizedText("CLI_RENAME_TOO_LONG %@", limit);
        // A name can both lack characters and be too long; the two sentences are then joined, the
        // characters first.
        reason = reason.empty() ? tooLong : reason + "; " + tooLong;
    }
    if (reason.empty()) reason = QWLocalizedText("CLI_RENAME_NOT_A_NAME");
    return reason;
}

std::string renameLine(std::string_view hostName, std::string_view hfsName, bool isVolumeName,
                       std::string_view holder) {
    return QWLocalizedText("CLI_RENAMED_BECAUSE %@ %@ %@", printableText(hostName), printableText(hfsName),
                           renameReason(hostName, hfsName, isVolumeName, holder));
}

std::vector<std::string> importNotices(const HostItem& item) {
    std::vector<std::string> notices;
    const std::string hostName = item.url.filename().string();
    // `photo.bin` decoded to `photo` is what a user expects and gives no notice; only a name that
    // is neither the file name nor its stem does.
    if (HFSImportReport::isDecodedMacFile(item) && item.name != hostName &&
        item.name != item.url.stem().string()) {
        notices.push_back(QWLocalizedText("CLI_DECODED_NAME_DIFFERS %@ %@", printableText(hostName),
                                          printableText(item.name)));
    }
    if (!item.info) return notices;
    std::string clamped;
    auto check = [&clamped](std::optional<HostDate> date, const char* key) {
        if (date && HFSClampedHostDate(date) != date) {
            // Clamped dates gather in one string, so an item with three of them still gets a
            // single notice.
            clamped += (clamped.empty() ? "" : QWLocalizedText("CLI_DATES_AND")) + QWLocalizedText(key);
        }
    };
    check(item.info->creationDate(), "CLI_DATE_CREATION");
    check(item.info->modificationDate(), "CLI_DATE_MODIFICATION");
    check(item.info->backupDate(), "CLI_DATE_BACKUP");
    if (!clamped.empty())
        notices.push_back(QWLocalizedText("CLI_DATE_CLAMPED %@ %@", printableText(item.url.string()), clamped));
    return notices;
}

}  // namespace hfs::cli
