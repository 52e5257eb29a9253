// The desktop app and the Mac encoding of a volume's names: the contents view
// lists a volume in the encoding it was built in, Open Image... lists it in
// the encoding the user picks (Roman until then), Extract... reads the
// catalog in that encoding too, and host paths in UTF-8 show as typed in the
// window titles, labels and the app's own messages. Headless (offscreen).
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QItemSelectionModel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <unicode/ucnv.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/AppTestSupport.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/Panels.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {



QString toText(const fs::path& path) { return QString::fromStdString(path.string()); }

void writeBytes(const fs::path& path, const QByteArray& bytes) {
    QFile file(toText(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray fileBytes(const fs::path& path) {
    QFile file(toText(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// UTF-8 text in the bytes of an ICU converter: the oracle for what a Mac
// of that script has on its disk, independent of the library's own tables.
QByteArray macBytes(const char* converter, const QString& text) {
    QByteArray utf8 = text.toUtf8();
    QByteArray out(utf8.size() * 4 + 8, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_convert(converter, "UTF-8", out.data(), int32_t(out.size()), utf8.constData(),
                                  int32_t(utf8.size()), &status);
    if (U_FAILURE(status)) return QByteArray();
    out.truncate(length);
    return out;
}

// Runs `script` on the mounted image ($1) with HOME in `home` (hfsutils keeps
// its current volume there); its standard output.
QByteArray hfsutils(const QTemporaryDir& home, const fs::path& image, const QString& script) {
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    hfs.setProcessEnvironment(environment);
    hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && { " + script + "; }; humount >/dev/null", "sh", toText(image)});
    if (!hfs.waitForFinished(kBuildTimeout)) return QByteArray();
    return hfs.readAllStandardOutput();
}

// Every byte as printf's octal escape (\223), for a name in a script.
QString shellEscapes(const QByteArray& bytes) {
    QString out;
    for (char byte : bytes) out += QStringLiteral("\\%1").arg(uint(uint8_t(byte)), 3, 8, QLatin1Char('0'));
    return out;
}

// One volume whose names only its own script's Mac encoding holds.
struct EncodedVolume {
    const char* label;
    const char* encoding;   // HFSNameEncoding's name, as the window's choice holds it
    const char* converter;  // ICU's table of the same bytes, for hfsutils' side
    QString volume;
    QString folder;
    QString file;
};

const EncodedVolume kVolumes[] = {
    {"Japanese", "Japanese", "ibm-943_P15A-2003", QStringLiteral("日本語"), QStringLiteral("新しい書類"),
     QStringLiteral("メモ.txt")},
    {"Cyrillic", "Cyrillic", "macos-7_3-10.2", QStringLiteral("Тест"), QStringLiteral("Документы"),
     QStringLiteral("Письмо.txt")},
};

QByteArray fileContents(const EncodedVolume& v) { return QByteArray("contents of ") + v.label + "\n"; }

// The source of a volume: <folder>/<file>.
fs::path makeSource(const QTemporaryDir& dir, const EncodedVolume& v) {
    fs::path source = toPath(dir.path()) / (std::string("source-") + v.label);
    fs::create_directories(source / v.folder.toStdString());
    writeBytes(source / v.folder.toStdString() / v.file.toStdString(), fileContents(v));
    return source;
}

// The choices of an 800K floppy (the least hfsutils mounts) in `v`'s encoding.
BuildSettings settingsFor(const EncodedVolume& v) {
    BuildSettings settings;
    settings.volumeName = v.volume.toStdString();
    settings.size = SizeChoice::Floppy800K;
    settings.nameEncoding = v.encoding;
    return settings;
}

// An image built by the library alone, outside any window.
fs::path buildImage(const QTemporaryDir& dir, const EncodedVolume& v) {
    fs::path image = toPath(dir.path()) / (std::string(v.label) + ".img");
    HFSBuildOptions options;
    if (!applyBuildSettings(settingsFor(v), options)) return {};
    Error error;
    if (!createImage(image, makeSource(dir, v), options, &error)) return {};
    return image;
}

// hfsutils finds `v`'s names in the Mac bytes of its script and the file's
// data as it was on the host.
void hfsutilsReadsBack(const QTemporaryDir& dir, const fs::path& image, const EncodedVolume& v) {
    const QByteArray folder = macBytes(v.converter, v.folder);
    const QByteArray file = macBytes(v.converter, v.file);
    QVERIFY(!folder.isEmpty() && !file.isEmpty());
    QByteArray listing = hfsutils(dir, image, "hls -1 -a -N");
    QCOMPARE(listing, folder + "\n");
    // The names go in as printf escapes: a process argument would be UTF-8.
    QByteArray data = hfsutils(dir, image, "hcopy -r \":$(printf '" + shellEscapes(folder) + "'):$(printf '" +
                                               shellEscapes(file) + "')\" -");
    QCOMPARE(data, fileContents(v));
}

// The volume, its folder and the file as the model lists them.
QStringList listedNames(VolumeContentsModel* model) {
    if (model->rowCount() != 1) return {QStringLiteral("(volumes: %1)").arg(model->rowCount())};
    QModelIndex volume = model->index(0, 0);
    QStringList names{volume.data().toString()};
    QStringList folders = rowNames(model, volume);
    names += folders;
    if (folders.size() == 1) names += rowNames(model, model->index(0, 0, volume));
    return names;
}

QStringList expectedNames(const EncodedVolume& v) { return {v.volume, v.folder, v.file}; }

// Picks the combo box's item holding `value`, as the user would.
void pickEncoding(ContentsView* view, const QString& value) {
    QComboBox* box = view->nameEncodingBox();
    int row = box->findData(value);
    QVERIFY2(row >= 0, qPrintable(value));
    box->setCurrentIndex(row);
    emit box->activated(row);
}

std::vector<ImageWindow*> imageWindows() {
    std::vector<ImageWindow*> windows;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<ImageWindow*>(top)) windows.push_back(window);
    }
    return windows;
}

// The window File > Open Image... opens (the panel answered by the script).
ImageWindow* openedImageWindow(AppDelegate& delegate) {
    std::vector<ImageWindow*> before = imageWindows();
    delegate.actions().openImage->trigger();
    for (ImageWindow* window : imageWindows()) {
        if (std::find(before.begin(), before.end(), window) == before.end()) return window;
    }
    return nullptr;
}

}  // namespace

class AppEncodingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void builtVolumeListsInItsEncoding_data();
    void builtVolumeListsInItsEncoding();
    void openImageListsInTheEncodingPicked_data();
    void openImageListsInTheEncodingPicked();
    void unavailableEncodingsCannotBePicked();
    void utf8PathsShowAsTyped();

private:
    QTemporaryDir settingsDir_;
};

void AppEncodingTest::initTestCase() {
    // The settings of the user running the tests are never read or written.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppEncodingTest"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
}

void AppEncodingTest::init() { QSettings().clear(); }

void AppEncodingTest::builtVolumeListsInItsEncoding_data() {
    QTest::addColumn<int>("row");
    for (int row = 0; row < int(std::size(kVolumes)); ++row) QTest::newRow(kVolumes[row].label) << row;
}

// A build in the app with the window's "Name encoding" choice: the contents
// view lists the volume in that encoding, and hfsutils finds the Mac bytes.
void AppEncodingTest::builtVolumeListsInItsEncoding() {
    QFETCH(int, row);
    const EncodedVolume& v = kVolumes[row];
    QTemporaryDir dir;
    fs::path source = makeSource(dir, v);
    fs::path image = toPath(dir.path()) / "built.img";
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    delegate.openItems({source});
    DocumentWindow* window = delegate.documentController().windowForURL(source);
    QVERIFY(window != nullptr);
    QVERIFY(window->document()->setImageURL(image));
    QCOMPARE(window->settings().nameEncoding, std::string("Roman"));  // the default
    QCOMPARE(window->contentsView()->nameEncodingName(), std::string("Roman"));
    window->setSettings(settingsFor(v));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Unchecked));

    ContentsView* view = window->contentsView();
    QCOMPARE(window->document()->lastRequest().settings.nameEncoding, std::string(v.encoding));
    QCOMPARE(view->nameEncodingName(), std::string(v.encoding));
    QCOMPARE(listedNames(view->model()), expectedNames(v));
    QCOMPARE(view->model()->hfsPath(view->model()->index(0, 0, view->model()->index(0, 0))), v.volume + ":" + v.folder);
    hfsutilsReadsBack(dir, image, v);
}

void AppEncodingTest::openImageListsInTheEncodingPicked_data() { builtVolumeListsInItsEncoding_data(); }

// Open Image... of an image the library built: Roman first (the image does
// not say), the names right once the user picks the encoding, the pick kept
// for the next Open Image..., and Extract... finding the names in it.
void AppEncodingTest::openImageListsInTheEncodingPicked() {
    QFETCH(int, row);
    const EncodedVolume& v = kVolumes[row];
    QTemporaryDir dir;
    fs::path image = buildImage(dir, v);
    QVERIFY(!image.empty());
    hfsutilsReadsBack(dir, image, v);
    ScriptedPanels panels;
    // The same image opened again is its window brought forward: the next one is a copy.
    fs::path copy = image.parent_path() / ("copy of " + image.filename().string());
    fs::copy_file(image, copy);
    panels.imageAnswers = {image, copy};
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});

    ImageWindow* window = openedImageWindow(delegate);
    QVERIFY(window != nullptr && window->isReadable());
    ContentsView* view = window->contentsView();
    QCOMPARE(view->nameEncodingName(), std::string("Roman"));
    // Read as Mac OS Roman, the volume's bytes are other letters.
    QStringList asRoman = listedNames(view->model());
    QCOMPARE(asRoman.size(), 3);
    QVERIFY2(asRoman != expectedNames(v), qPrintable(asRoman.join(' ')));
    if (QByteArray(v.label) == "Japanese") QCOMPARE(asRoman.front(), QStringLiteral("ì˙ñ{åÍ"));

    pickEncoding(view, v.encoding);
    QCOMPARE(listedNames(view->model()), expectedNames(v));
    QCOMPARE(AppSettings::contentsNameEncoding(), std::string(v.encoding));
    QVERIFY(view->summary().contains(QStringLiteral("1 HFS volume in %1.img").arg(v.label)));

    // The next image opened starts in the encoding picked.
    ImageWindow* second = openedImageWindow(delegate);
    QVERIFY(second != nullptr);
    QCOMPARE(second->contentsView()->nameEncodingName(), std::string(v.encoding));
    QCOMPARE(listedNames(second->contentsView()->model()), expectedNames(v));

    // Extract... reads the catalog in the same encoding: the folder lands
    // under the volume's name, its file byte for byte.
    QTemporaryDir into;
    panels.folderAnswers.push_back(toPath(into.path()));
    QSignalSpy ended(&delegate, &AppDelegate::extractionEnded);
    VolumeContentsModel* model = view->model();
    view->selectItems({model->index(0, 0, model->index(0, 0))});
    QCOMPARE(view->selectedPaths(), QStringList{v.volume + ":" + v.folder});
    view->extractAction()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, kBuildTimeout);
    QVERIFY2(ended.front().front().toBool(), panels.presented.empty() ? "" : panels.presented.back().description.c_str());
    fs::path out = toPath(into.path()) / v.volume.toStdString() / v.folder.toStdString() / v.file.toStdString();
    QCOMPARE(fileBytes(out), fileContents(v));
}

// Encodings ICU has no table for are offered but cannot be picked, and
// naming one (or no encoding at all) leaves the choice as it was.
void AppEncodingTest::unavailableEncodingsCannotBePicked() {
    ContentsView view;
    QComboBox* box = view.nameEncodingBox();
    QCOMPARE(box->count(), int(nameEncodingChoices().size()));
    for (int row = 0; row < box->count(); ++row) {
        const std::string value = box->itemData(row).toString().toStdString();
        QCOMPARE(value, std::string(nameEncodingChoices()[size_t(row)].value));
        auto encoding = HFSNameEncoding::named(value);
        QVERIFY(encoding.has_value());
        QVERIFY(view.setNameEncoding("Roman"));
        QCOMPARE(view.setNameEncoding(value), encoding->isAvailable());
        QCOMPARE(view.nameEncodingName(), encoding->isAvailable() ? value : std::string("Roman"));
    }
    QVERIFY(view.setNameEncoding("Simplified Chinese"));  // the library's spelling
    QCOMPARE(view.nameEncodingName(), std::string("SimplifiedChinese"));
    QVERIFY(!view.setNameEncoding("Klingon"));
    QCOMPARE(view.nameEncodingName(), std::string("SimplifiedChinese"));
}

// Host paths with Japanese letters show as typed: the document window's title
// and labels, the question before replacing, the contents view's line, the
// image window's title and the message of an unreadable image.
void AppEncodingTest::utf8PathsShowAsTyped() {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("資料"));
    const QString source = folder + QStringLiteral("/写真 2024");
    const QString image = folder + QStringLiteral("/日本語の画像.img");
    QVERIFY(fs::create_directories(toPath(source)));
    writeBytes(toPath(source) / "Read Me", "hello\n");
    writeBytes(toPath(image), "an older file in the way");
    ScriptedPanels panels;
    panels.imageAnswers = {toPath(image)};
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    delegate.openItems({toPath(source)});
    DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
    QVERIFY(window != nullptr);
    QCOMPARE(window->windowTitle(), QStringLiteral("写真 2024"));
    QVERIFY2(window->sourceLabel()->text().startsWith(source), qPrintable(window->sourceLabel()->text()));
    QVERIFY(window->document()->setImageURL(toPath(image)));
    QCOMPARE(window->imageLabel()->text(), image);

    // The file in the way: the question names it; no means nothing is built.
    window->buildButton()->click();
    QCOMPARE(panels.questions.size(), size_t(1));
    QVERIFY2(panels.questions.front().startsWith(image + " already exists"), qPrintable(panels.questions.front()));
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Ready));

    // An image in a folder that is not there: the log line names the folder.
    const QString missing = folder + QStringLiteral("/無い");
    QVERIFY(window->document()->setImageURL(toPath(missing + QStringLiteral("/画像.img"))));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY2(window->document()->logMessage().contains("'" + missing + "'"), qPrintable(window->document()->logMessage()));

    QFile::remove(image);
    QVERIFY(window->document()->setImageURL(toPath(image)));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(window->contentsView()->summary(), QStringLiteral("1 HFS volume in 日本語の画像.img"));

    ImageWindow* opened = openedImageWindow(delegate);
    QVERIFY(opened != nullptr && opened->isReadable());
    // The document window changes the image it built; a second window only looks.
    QCOMPARE(opened->windowTitle(), QStringLiteral("日本語の画像.img (read-only)"));
    QCOMPARE(opened->windowFilePath(), image);
    QCOMPARE(opened->contentsView()->summary(), QStringLiteral("1 HFS volume in 日本語の画像.img"));

    const QString junk = folder + QStringLiteral("/壊れた.img");
    writeBytes(toPath(junk), QByteArray(4096, 'j'));
    ImageWindow* junkWindow = delegate.documentController().openImageWindow(toPath(junk));
    QVERIFY(!junkWindow->isReadable());
    QVERIFY2(junkWindow->contentsView()->summary().startsWith("The image " + junk + " cannot be read"),
             qPrintable(junkWindow->contentsView()->summary()));
}

QTEST_MAIN(AppEncodingTest)
#include "AppEncodingTest.moc"
