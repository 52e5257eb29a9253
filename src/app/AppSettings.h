// The app's remembered settings: how a build reads the source's files. They
// live in the user's QSettings under the organisation and application names
// that main() sets, and every new document takes them as they are then.
#pragma once

#include <QString>

#include "app/BuildJob.h"

namespace hfs {

class AppSettings {
public:
    static constexpr const char* kDecodeMacFilesKey = "build/decodeMacFiles";
    static constexpr const char* kConvertTextKey = "build/convertText";

    // MacBinary, BinHex and AppleSingle files become the Mac files they carry. Default on.
    static bool decodeMacFiles();
    static void setDecodeMacFiles(bool decode);
    // TEXT files are converted to Mac OS Roman with CR line ends. Default off.
    static bool convertText();
    static void setConvertText(bool convert);

    // Both, as a build takes them.
    static BuildSettings buildSettings();
};

}  // namespace hfs
