#include "app/AppSettings.h"

#include <QSettings>
#include <QStringList>

namespace hfs {
namespace {

QString keyText(const char* key) { return QString::fromLatin1(key); }

bool readFlag(const char* key, bool defaultValue) { return QSettings().value(keyText(key), defaultValue).toBool(); }

void writeFlag(const char* key, bool value) {
    QSettings settings;
    settings.setValue(keyText(key), value);
    settings.sync();  // remembered even when the app ends abnormally later
}

// Stored by name, so that a reordered list keeps what the user chose.
constexpr std::pair<SizeChoice, const char*> kSizeNames[] = {{SizeChoice::Fit, "fit"},
                                                             {SizeChoice::FitPlusFree, "fit+free"},
                                                             {SizeChoice::Floppy400K, "400K"},
                                                             {SizeChoice::Floppy720K, "720K"},
                                                             {SizeChoice::Floppy800K, "800K"},
                                                             {SizeChoice::Floppy1440K, "1440K"},
                                                             {SizeChoice::Custom, "custom"}};
constexpr std::pair<HFSBuildOptions::ImageKind, const char*> kKindNames[] = {
    {HFSBuildOptions::ImageKind::BareVolume, "volume"},
    {HFSBuildOptions::ImageKind::PartitionedDisk, "disk"},
    {HFSBuildOptions::ImageKind::DiskCopy, "diskcopy"}};

template <typename Value, size_t N>
Value valueNamed(const std::pair<Value, const char*> (&names)[N], const QString& name, Value fallback) {
    for (const auto& [value, text] : names) {
        if (name == QLatin1String(text)) return value;
    }
    return fallback;
}

template <typename Value, size_t N>
QString nameOf(const std::pair<Value, const char*> (&names)[N], Value value) {
    for (const auto& [candidate, text] : names) {
        if (candidate == value) return QString::fromLatin1(text);
    }
    return QString::fromLatin1(names[0].second);
}

}  // namespace

bool AppSettings::decodeMacFiles() { return readFlag(kDecodeMacFilesKey, true); }
void AppSettings::setDecodeMacFiles(bool decode) { writeFlag(kDecodeMacFilesKey, decode); }
bool AppSettings::convertText() { return readFlag(kConvertTextKey, false); }
void AppSettings::setConvertText(bool convert) { writeFlag(kConvertTextKey, convert); }

BuildSettings AppSettings::buildSettings() {
    QSettings stored;
    BuildSettings settings;
    settings.size = valueNamed(kSizeNames, stored.value(keyText(kSizeKey)).toString(), SizeChoice::Fit);
    settings.freeSpace = stored.value(keyText(kFreeSpaceKey), QStringLiteral("25%")).toString().toStdString();
    settings.customSize = stored.value(keyText(kCustomSizeKey), QStringLiteral("20M")).toString().toStdString();
    settings.imageKind = valueNamed(kKindNames, stored.value(keyText(kImageKindKey)).toString(),
                                    HFSBuildOptions::ImageKind::BareVolume);
    settings.driverTemplate = stored.value(keyText(kDriverTemplateKey)).toString().toStdString();
    for (const QString& pattern : stored.value(keyText(kExcludesKey)).toStringList()) {
        settings.excludePatterns.push_back(pattern.toStdString());
    }
    settings.includeAll = stored.value(keyText(kIncludeAllKey), false).toBool();
    settings.followLinks = stored.value(keyText(kFollowLinksKey), false).toBool();
    settings.nameEncoding = stored.value(keyText(kNameEncodingKey), QStringLiteral("Roman")).toString().toStdString();
    settings.skipUnreadable = stored.value(keyText(kSkipUnreadableKey), false).toBool();
    settings.decodeMacFiles = decodeMacFiles();
    settings.convertText = convertText();
    settings.sniffText = stored.value(keyText(kSniffTextKey), true).toBool();
    return settings;
}

void AppSettings::setBuildSettings(const BuildSettings& settings) {
    QSettings stored;
    stored.setValue(keyText(kSizeKey), nameOf(kSizeNames, settings.size));
    stored.setValue(keyText(kFreeSpaceKey), QString::fromStdString(settings.freeSpace));
    stored.setValue(keyText(kCustomSizeKey), QString::fromStdString(settings.customSize));
    stored.setValue(keyText(kImageKindKey), nameOf(kKindNames, settings.imageKind));
    stored.setValue(keyText(kDriverTemplateKey), QString::fromStdString(settings.driverTemplate.string()));
    QStringList patterns;
    for (const std::string& pattern : settings.excludePatterns) patterns << QString::fromStdString(pattern);
    stored.setValue(keyText(kExcludesKey), patterns);
    stored.setValue(keyText(kIncludeAllKey), settings.includeAll);
    stored.setValue(keyText(kFollowLinksKey), settings.followLinks);
    stored.setValue(keyText(kNameEncodingKey), QString::fromStdString(settings.nameEncoding));
    stored.setValue(keyText(kSkipUnreadableKey), settings.skipUnreadable);
    stored.setValue(keyText(kDecodeMacFilesKey), settings.decodeMacFiles);
    stored.setValue(keyText(kConvertTextKey), settings.convertText);
    stored.setValue(keyText(kSniffTextKey), settings.sniffText);
    stored.sync();
}

bool AppSettings::moreChoicesShown() { return readFlag(kMoreChoicesKey, false); }
void AppSettings::setMoreChoicesShown(bool shown) { writeFlag(kMoreChoicesKey, shown); }

std::string AppSettings::contentsNameEncoding() {
    return QSettings().value(keyText(kContentsNameEncodingKey), QStringLiteral("Roman")).toString().toStdString();
}

void AppSettings::setContentsNameEncoding(const std::string& name) {
    QSettings stored;
    stored.setValue(keyText(kContentsNameEncodingKey), QString::fromStdString(name));
    stored.sync();
}

}  // namespace hfs
