/*
 * Keeps build choices and a few window preferences in QSettings. One reader and one writer serve
 * two kinds of group: "build/" for the defaults and "sources/<hex of the path>/" for a single
 * source, with the key names shared between them. settingsForSource looks in the source's group
 * first and falls back to the defaults. A new choice needs a key, a line in readSettings and a
 * line in writeSettings, or it is lost between windows.
 */
#include "app/AppSettings.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace hfs {
namespace {

QString keyText(const char* key) { return QString::fromLatin1(key); }

// A key that was never written gives the default. QSettings() finds its store by the organisation
// and application names, so they must be set before the first call.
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
// These words are what the store holds: renaming one makes saved choices read as the fallback. The
// first entry also serves nameOf for a value the table lacks.
constexpr std::pair<HFSBuildOptions::ImageKind, const char*> kKindNames[] = {
    {HFSBuildOptions::ImageKind::BareVolume, "volume"},
    {HFSBuildOptions::ImageKind::PartitionedDisk, "disk"},
    {HFSBuildOptions::ImageKind::DiskCopy, "diskcopy"}};

// An absent key arrives as an empty text, matches no entry and gives the fallback, as does a word
// the table does not know.
template <typename Value, size_t N>
Value valueNamed(const std::pair<Value, const char*> (&names)[N], const QString& name, Value fallback) {
    for (const auto& [value, text] : names) {
        if (name == QLatin1String(text)) return value;
    }
    return fallback;
}

// The reverse of valueNamed. A value without an entry is stored as the first name, "fit" or
// "volume", which are also the fallbacks used on reading.
template <typename Value, size_t N>
QString nameOf(const std::pair<Value, const char*> (&names)[N], Value value) {
    for (const auto& [candidate, text] : names) {
        if (candidate == value) return QString::fromLatin1(text);
    }
    return QString::fromLatin1(names[0].second);
}

}  // namespace

// This key is the one the defaults group uses, so setBuildSettings changes this flag too, and
// setting it here changes what new windows start from.
bool AppSettings::decodeMacFiles() { return readFlag(kDecodeMacFilesKey, true); }
void AppSettings::setDecodeMacFiles(bool decode) { writeFlag(kDecodeMacFilesKey, decode); }
bool AppSettings::convertText() { return readFlag(kConvertTextKey, false); }
void AppSettings::setConvertText(bool convert) { writeFlag(kConvertTextKey, convert); }

namespace {

// The keys below `group` ("build/" for the defaults, a source's own group for its choices).
QString keyIn(const QString& group, const char* key) {
    // Replaces the part before the first slash: "build/size" in the group "sources/2f61/" becomes
    // "sources/2f61/size", and in "build/" it stays as it was.
    return group + QString::fromLatin1(key).section(QLatin1Char('/'), 1);
}

// Each value has its own fallback, so a group that lacks some keys still gives complete settings.
// The texts for free space and custom size are returned as typed; applyBuildSettings parses them
// and reports a bad one.
BuildSettings readSettings(const QSettings& stored, const QString& group) {
    BuildSettings settings;
    auto value = [&](const char* key, const QVariant& fallback) { return stored.value(keyIn(group, key), fallback); };
    settings.size = valueNamed(kSizeNames, value(AppSettings::kSizeKey, QString()).toString(), SizeChoice::Fit);
    settings.freeSpace = value(AppSettings::kFreeSpaceKey, QStringLiteral("25%")).toString().toStdString();
    settings.customSize = value(AppSettings::kCustomSizeKey, QStringLiteral("20M")).toString().toStdString();
    settings.imageKind = valueNamed(kKindNames, value(AppSettings::kImageKindKey, QString()).toString(),
                                    HFSBuildOptions::ImageKind::BareVolume);
    settings.driverTemplate = value(AppSettings::kDriverTemplateKey, QString()).toString().toStdString();
    for (const QString& pattern : value(AppSettings::kExcludesKey, QStringList()).toStringList()) {
        settings.excludePatterns.push_back(pattern.toStdString());
    }
    settings.includeAll = value(AppSettings::kIncludeAllKey, false).toBool();
    settings.followLinks = value(AppSettings::kFollowLinksKey, false).toBool();
    settings.nameEncoding = value(AppSettings::kNameEncodingKey, QStringLiteral("Roman")).toString().toStdString();
    settings.skipUnreadable = value(AppSettings::kSkipUnreadableKey, false).toBool();
    settings.decodeMacFiles = value(AppSettings::kDecodeMacFilesKey, true).toBool();
    settings.convertText = value(AppSettings::kConvertTextKey, false).toBool();
    settings.sniffText = value(AppSettings::kSniffTextKey, true).toBool();
    settings.volumeName = value(AppSettings::kVolumeNameKey, QString()).toString().toStdString();
    return settings;
}

// Must write under the same keys and in the same forms as readSettings expects. The size is
// written on every call, which sourceSettings relies on to tell whether a group exists.
void writeSettings(QSettings& stored, const QString& group, const BuildSettings& settings) {
    auto set = [&](const char* key, const QVariant& value) { stored.setValue(keyIn(group, key), value); };
    set(AppSettings::kSizeKey, nameOf(kSizeNames, settings.size));
    set(AppSettings::kFreeSpaceKey, QString::fromStdString(settings.freeSpace));
    set(AppSettings::kCustomSizeKey, QString::fromStdString(settings.customSize));
    set(AppSettings::kImageKindKey, nameOf(kKindNames, settings.imageKind));
    set(AppSettings::kDriverTemplateKey, QString::fromStdString(settings.driverTemplate.string()));
    QStringList patterns;
    for (const std::string& pattern : settings.excludePatterns) patterns << QString::fromStdString(pattern);
    set(AppSettings::kExcludesKey, patterns);
    set(AppSettings::kIncludeAllKey, settings.includeAll);
    set(AppSettings::kFollowLinksKey, settings.followLinks);
    set(AppSettings::kNameEncodingKey, QString::fromStdString(settings.nameEncoding));
    set(AppSettings::kSkipUnreadableKey, settings.skipUnreadable);
    set(AppSettings::kDecodeMacFilesKey, settings.decodeMacFiles);
    set(AppSettings::kConvertTextKey, settings.convertText);
    set(AppSettings::kSniffTextKey, settings.sniffText);
    // An empty name is not written, but a name stored earlier would stay. Both callers therefore
    // remove the old key, or the whole group, before they come here.
    if (!settings.volumeName.empty()) set(AppSettings::kVolumeNameKey, QString::fromStdString(settings.volumeName));
    stored.sync();  // remembered even when the app ends abnormally later
}

// A source's group: its path's bytes in hex, which any path survives as a key.
QString sourceGroup(const std::filesystem::path& source) {
    // Normalising the text lets "/a/./b" and "/a/b" share one group, 2f612f62 in hex. It works on
    // the text alone and resolves no links.
    const std::string path = source.lexically_normal().string();
    // QSettings takes a slash as a group separator, so a raw path would spread over nested groups.
    // In hex it stays one level, and the slash added at the end lets keyIn append the key
    // directly.
    return QStringLiteral("sources/") +
           QString::fromLatin1(QByteArray(path.data(), static_cast<qsizetype>(path.size())).toHex()) +
           QLatin1Char('/');
}

}  // namespace

BuildSettings AppSettings::buildSettings() {
    BuildSettings settings = readSettings(QSettings(), QStringLiteral("build/"));
    settings.volumeName.clear();  // a name belongs to its source
    return settings;
}

// Works on a copy, because the caller's settings keep their volume name while the defaults must
// not have one.
void AppSettings::setBuildSettings(const BuildSettings& settings) {
    QSettings stored;
    BuildSettings defaults = settings;
    defaults.volumeName.clear();
    stored.remove(keyIn(QStringLiteral("build/"), kVolumeNameKey));
    writeSettings(stored, QStringLiteral("build/"), defaults);
}

std::optional<BuildSettings> AppSettings::sourceSettings(const std::filesystem::path& source) {
    QSettings stored;
    const QString group = sourceGroup(source);
    // The size key serves as the mark of a saved group. Without this test, a source never built
    // would get the built-in fallbacks and hide the user's defaults.
    if (!stored.contains(keyIn(group, kSizeKey))) return std::nullopt;
    return readSettings(stored, group);
}

void AppSettings::setSourceSettings(const std::filesystem::path& source, const BuildSettings& settings) {
    QSettings stored;
    // remove() takes a group's name without its final slash and deletes everything under it.
    // Clearing first keeps the volume name of an earlier build from surviving when the new
    // settings have none.
    stored.remove(sourceGroup(source).chopped(1));
    writeSettings(stored, sourceGroup(source), settings);
}

// The two sets are not mixed: once a source has its own group, a key missing there takes the
// fallback in readSettings, not the user's default, and later changes to the defaults do not reach
// it.
BuildSettings AppSettings::settingsForSource(const std::filesystem::path& source) {
    if (std::optional<BuildSettings> own = sourceSettings(source)) return *own;
    return buildSettings();
}

bool AppSettings::moreChoicesShown() { return readFlag(kMoreChoicesKey, false); }
void AppSettings::setMoreChoicesShown(bool shown) { writeFlag(kMoreChoicesKey, shown); }

// Kept apart from the build's name encoding, so picking one for viewing an image leaves the
// encoding of new builds alone.
std::string AppSettings::contentsNameEncoding() {
    return QSettings().value(keyText(kContentsNameEncodingKey), QStringLiteral("Roman")).toString().toStdString();
}

// The name is stored as given, without a check against the known encodings.
void AppSettings::setContentsNameEncoding(const std::string& name) {
    QSettings stored;
    stored.setValue(keyText(kContentsNameEncodingKey), QString::fromStdString(name));
    stored.sync();
}

}  // namespace hfs
