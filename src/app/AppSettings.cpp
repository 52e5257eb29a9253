#include "app/AppSettings.h"

#include <QSettings>

namespace hfs {
namespace {

bool readFlag(const char* key, bool defaultValue) {
    return QSettings().value(QString::fromLatin1(key), defaultValue).toBool();
}

void writeFlag(const char* key, bool value) {
    QSettings settings;
    settings.setValue(QString::fromLatin1(key), value);
    settings.sync();  // remembered even when the app ends abnormally later
}

}  // namespace

bool AppSettings::decodeMacFiles() { return readFlag(kDecodeMacFilesKey, true); }

void AppSettings::setDecodeMacFiles(bool decode) { writeFlag(kDecodeMacFilesKey, decode); }

bool AppSettings::convertText() { return readFlag(kConvertTextKey, false); }

void AppSettings::setConvertText(bool convert) { writeFlag(kConvertTextKey, convert); }

BuildSettings AppSettings::buildSettings() {
    BuildSettings settings;
    settings.decodeMacFiles = decodeMacFiles();
    settings.convertText = convertText();
    return settings;
}

}  // namespace hfs
