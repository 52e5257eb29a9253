// The app's remembered settings: the choices of the document window that a
// build takes. They live in the user's QSettings under the organisation and
// application names that main() sets. A build keeps every choice it was
// started with for its source (the volume name, the leave-out patterns and
// the name encoding belong to that folder), and a window of that source
// starts from them again. Every other new window starts from the defaults,
// which change only when the user says "Use these choices for new windows".
#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "app/BuildJob.h"

namespace hfs {

class AppSettings {
public:
    static constexpr const char* kDecodeMacFilesKey = "build/decodeMacFiles";
    static constexpr const char* kConvertTextKey = "build/convertText";
    static constexpr const char* kSniffTextKey = "build/sniffText";
    static constexpr const char* kSizeKey = "build/size";
    static constexpr const char* kFreeSpaceKey = "build/freeSpace";
    static constexpr const char* kCustomSizeKey = "build/customSize";
    static constexpr const char* kImageKindKey = "build/imageKind";
    static constexpr const char* kDriverTemplateKey = "build/driverTemplate";
    static constexpr const char* kExcludesKey = "build/excludes";
    static constexpr const char* kIncludeAllKey = "build/includeAll";
    static constexpr const char* kFollowLinksKey = "build/followLinks";
    static constexpr const char* kNameEncodingKey = "build/nameEncoding";
    static constexpr const char* kSkipUnreadableKey = "build/skipUnreadable";
    static constexpr const char* kVolumeNameKey = "build/volumeName";  // a source's own choices only
    static constexpr const char* kContentsNameEncodingKey = "contents/nameEncoding";
    static constexpr const char* kMoreChoicesKey = "window/moreChoices";

    // MacBinary, BinHex and AppleSingle files become the Mac files they carry. Default on.
    static bool decodeMacFiles();
    static void setDecodeMacFiles(bool decode);
    // TEXT files are converted to Mac OS Roman with CR line ends. Default off.
    static bool convertText();
    static void setConvertText(bool convert);

    // The choices new windows start from, as a build takes them (the volume name empty).
    static BuildSettings buildSettings();
    static void setBuildSettings(const BuildSettings& settings);
    // The choices the last build of `source` was started with; nothing before its first.
    static std::optional<BuildSettings> sourceSettings(const std::filesystem::path& source);
    static void setSourceSettings(const std::filesystem::path& source, const BuildSettings& settings);
    // What a new window of `source` starts from: its own choices, else the defaults.
    static BuildSettings settingsForSource(const std::filesystem::path& source);

    // Whether the document window shows its rarer choices ("More choices"). Default off.
    static bool moreChoicesShown();
    static void setMoreChoicesShown(bool shown);

    // The name encoding last picked in the window of an image opened with
    // Open Image..., which the next one starts with. Default "Roman".
    static std::string contentsNameEncoding();
    static void setContentsNameEncoding(const std::string& name);
};

}  // namespace hfs
