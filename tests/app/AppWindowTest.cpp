// The document window as a new user meets it, headless: the verdict band
// belongs to one build, a size problem is said beside the size before Build,
// DiskCopy offers only its floppies, the count is what goes on the volume, a
// close during a build replaces nothing before it is answered, the layout
// holds at its smallest size, the keyboard reaches everything.
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTextBlock>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/AppTestSupport.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {

// QVERIFY returns only from the function it stands in, so a file that can't be opened marks the
// test failed while the caller runs on. An existing file of that name is cut to the new bytes.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // setPermissions replaces the whole set rather than adding to it: the file ends with read,
    // write and run for its owner and nothing for group or others. Without the run bit the checker
    // script could not be started.
    if (executable) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A folder of a text file and one larger file of `dataSize` bytes.
QString makeSource(const QTemporaryDir& dir, const QString& name, int dataSize = 5000) {
    QString folder = dir.filePath(name);
    // Makes the folder and its Inner in one call. Both must stand before the writes below, since
    // QFile creates no folders.
    fs::create_directories(toPath(folder) / "Inner");
    // With the default size this source is four items as the window counts them: the folder
    // itself, Read Me, Inner and data.bin. Tests that add files count up from four.
    writeFile(folder + "/Read Me", "hello from the host\n");
    writeFile(folder + "/Inner/data.bin", QByteArray(dataSize, '\x5a'));
    return folder;
}

// A stand-in checker: `body`, then its exit status.
QString makeChecker(const QTemporaryDir& dir, const QByteArray& body) {
    // The name is fixed, so a second checker made in the same folder would replace the first.
    QString path = dir.filePath("fsck.hfs");
    // The script's status is that of the last command in `body` unless the body exits by itself.
    // That status decides the build's verdict: the tests use 0 for a pass and 8 for a failure.
    writeFile(path, "#!/bin/sh\n" + body + "\n", true);
    return path;
}

// Opens `source` the way the application does, then looks its window up by path. Null means either
// that no window came up or that the document refused the image path, so callers test it before
// use. An empty `image` leaves the destination the document already has.
DocumentWindow* openWindow(AppDelegate& delegate, const QString& source, const QString& image) {
    delegate.openItems({toPath(source)});
    DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
    if (window != nullptr && !image.isEmpty() && !window->document()->setImageURL(toPath(image))) return nullptr;
    return window;
}

// Picks the row by its stored choice, not its position, because the rows change with the image
// kind. A choice that isn't offered gives -1 from findData, which leaves the box with nothing
// selected. `typed` reaches a field only for Custom and FitPlusFree and is ignored for the rest.
void chooseSize(DocumentWindow* window, SizeChoice choice, const QString& typed = QString()) {
    window->sizeBox()->setCurrentIndex(window->sizeBox()->findData(int(choice)));
    if (choice == SizeChoice::Custom) window->customSizeEdit()->setText(typed);
    if (choice == SizeChoice::FitPlusFree) window->freeSpaceEdit()->setText(typed);
}

// Panels whose question runs `onQuestion` before it answers (as a real
// dialog runs the event loop while the user reads it).
class AskingPanels : public ScriptedPanels {
public:
    // May stay empty, and a test can set it late so that earlier questions pass without it. It
    // runs inside askQuestion, so the code that asked is still on the stack meanwhile.
    std::function<void()> onQuestion;
    bool askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) override {
        if (onQuestion) onQuestion();
        return ScriptedPanels::askQuestion(parent, question, acceptLabel);
    }
};

// The widgets a layout places, its nested layouts' included.
void placedWidgets(QLayout* layout, QList<QWidget*>& widgets) {
    // Goes down into nested layouts but not into the layouts that placed widgets have of their
    // own; layoutProblems visits those widgets as containers in their turn. A spacer has neither
    // widget nor layout and adds nothing.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() != nullptr) widgets << item->widget();
        if (item->layout() != nullptr) placedWidgets(item->layout(), widgets);
    }
}

// Every two widgets that one of our layouts places side by side and that
// overlap, or a widget squeezed below its minimum size; empty when none.
QStringList layoutProblems(QWidget* top) {
    // Takes each widget that has a layout as a container and compares only what that layout
    // places. Widgets of different containers are not compared, as their geometries are in
    // different coordinates.
    QStringList problems;
    QList<QWidget*> containers = top->findChildren<QWidget*>();
    // findChildren goes through all descendants but leaves out `top` itself, so it is added by
    // hand.
    containers.prepend(top);
    for (QWidget* container : containers) {
        // isVisibleTo asks whether the widget would show if `top` did, so the check does not
        // depend on the window being on screen. A closed panel is passed over with all it holds.
        if (container->layout() == nullptr || !container->isVisibleTo(top)) continue;
        QList<QWidget*> placed;
        placedWidgets(container->layout(), placed);
        // Hidden widgets keep the geometry they last had, which would give false overlaps.
        placed.removeIf([&](QWidget* w) { return !w->isVisibleTo(top); });
        for (qsizetype i = 0; i < placed.size(); ++i) {
            QWidget* a = placed[i];
            // geometry() is in the parent's coordinates, so it can be held against the container's
            // rect only when the container is that parent.
            if (a->parentWidget() == container && !container->rect().contains(a->geometry()))
                problems << QStringLiteral("%1 reaches out of its %2")
                                .arg(QLatin1String(a->metaObject()->className()),
                                     QLatin1String(container->metaObject()->className()));
            // The larger of hint and set minimum, side by side: a hint of 80 and a minimum of 100
            // give 100. A widget without a hint reports -1, and the set minimum counts alone. The
            // width test leaves out widgets with an Ignored policy, whose hint is not meant to
            // bind the layout.
            QSize least = a->minimumSizeHint().expandedTo(a->minimumSize());
            if (a->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored && a->width() < least.width())
                problems << QStringLiteral("%1 narrower than it needs").arg(a->objectName() + a->metaObject()->className());
            // Starting at i + 1 takes each pair once and never a widget with itself. Neighbours
            // that only touch do not intersect: x 0 to 9 beside x 10 to 19 is fine.
            for (qsizetype j = i + 1; j < placed.size(); ++j) {
                if (a->geometry().intersects(placed[j]->geometry())) {
                    problems << QStringLiteral("%1 overlaps %2")
                                    .arg(QLatin1String(a->metaObject()->className()),
                                         QLatin1String(placed[j]->metaObject()->className()));
                }
            }
        }
    }
    return problems;
}

// The mnemonic letter of a text ("Chan&ge..." gives G), or 0.
QChar mnemonicOf(const QString& text) {
    // Stops one short of the end, so a lone & in last place names no letter. A doubled && is a
    // printed ampersand and both characters are stepped over: "Cut && &Paste" gives P.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        // Upper case, because Alt+o and Alt+O are the same key and have to clash in the map of
        // mnemonicsDoNotClash.
        return text[i + 1].toUpper();
    }
    return QChar();
}

}  // namespace

// Qt Test runs the private slots: initTestCase once, init before each test and each data row, and
// a slot ending in _data to supply the rows of the test it is named after. The tests that need a
// window build their own temporary folder, panels and delegate, so they share only the settings
// store. The panels are declared before the delegate that refers to them and so outlive it.
class AppWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void bandBelongsToItsBuild();
    void sizeNoteEstimatesBeforeBuild();
    void diskCopyOffersItsFourFloppies();
    void sizesReadInTheAppsUnits_data();
    void sizesReadInTheAppsUnits();
    void messagesSaySizesInTheAppsUnits();
    void encodingNamesComeFromTheTextTable();
    void countIsWhatGoesOnTheVolume();
    void closeDuringTheCheckWaitsForTheAnswer_data();
    void closeDuringTheCheckWaitsForTheAnswer();
    void layoutHoldsAtItsSmallestSize_data();
    void layoutHoldsAtItsSmallestSize();
    void mnemonicsDoNotClash();
    void keyboardReachesEverything();
    void aboutBoxShowsTheIcon();
    void logSeparatesRunsAndClosesWithTheSize();
    void logScrollsToTheFailure();
    void showInFolderSaysWhenNoFileManagerStarts();

private:
    // A member, so that the folder lasts through all the tests; it is deleted with the test
    // object.
    QTemporaryDir settingsDir_;
};

void AppWindowTest::initTestCase() {
    // All of this must come before the first QSettings object, which takes its place from the
    // organization and application names and the path set here. On Unix that keeps the settings in
    // the temporary folder, away from the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppWindowTest"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
}

// A choice stored by one test or data row would otherwise be the next one's starting point, and
// the expected defaults would depend on the order of the tests.
void AppWindowTest::init() { QSettings().clear(); }

// A failed build's band, a choice changed, a choice that cannot build, a new build.
void AppWindowTest::bandBelongsToItsBuild() {
    QTemporaryDir dir;
    // 2 MiB is 2097152 bytes, more than the 1474560 of the floppy chosen below, so the first build
    // has to fail.
    QString source = makeSource(dir, "Too Big", 2 * 1024 * 1024);
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    // A finder that returns nothing means no check: a build that succeeds then ends Unchecked
    // rather than Passed, whatever is installed on the machine.
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, dir.filePath("Too Big.img"));
    QVERIFY(window != nullptr);
    chooseSize(window, SizeChoice::Floppy1440K);
    window->buildButton()->click();
    // The build runs on after the click returns. QTRY keeps the event loop turning while it waits,
    // which a plain sleep would not do, and the document's state could not move on.
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Failed));
    QVERIFY(window->verdictFrame()->isVisibleTo(window));
    // The size has to appear in the window's units and the raw count must be gone: 1474560 /
    // 1048576 is 1.40625, shown as 1.4 MiB, and 1474560 / 1024 is the 1440 of the label.
    QVERIFY2(window->verdictLabel()->text().contains("1.4 MiB (1440K)") && !window->verdictLabel()->text().contains("1474560"),
             qPrintable(window->verdictLabel()->text()));
    // The band's text is rich text, so the plain wording has to be escaped the same way before it
    // can be found in it.
    const QString note = text("APP_VERDICT_OTHER_CHOICES").toHtmlEscaped();
    QVERIFY2(!window->verdictLabel()->text().contains(note), qPrintable(window->verdictLabel()->text()));

    // A changed choice: the band says it speaks of the last build; changed back, it no longer does.
    chooseSize(window, SizeChoice::Custom, "abc");
    QVERIFY2(window->verdictLabel()->text().contains(note), qPrintable(window->verdictLabel()->text()));
    QVERIFY(window->sizeNoteLabel()->property("problem").toBool());
    QVERIFY2(window->sizeNoteLabel()->text().contains("not a byte count"), qPrintable(window->sizeNoteLabel()->text()));
    chooseSize(window, SizeChoice::Floppy1440K);
    QVERIFY(!window->verdictLabel()->text().contains(note));

    // Build with a choice that cannot build: said beside the field only; the old band goes.
    chooseSize(window, SizeChoice::Custom, "abc");
    // Kept to show that the refused click starts nothing: a run would write its own start line to
    // the log.
    const QString log = window->document()->logMessage();
    window->buildButton()->click();
    QVERIFY(!window->verdictFrame()->isVisibleTo(window));
    QVERIFY2(window->statusLabel()->text().isEmpty(), qPrintable(window->statusLabel()->text()));
    // Gives queued work a moment to run, so that a build started late would show in the log
    // comparison below.
    QTest::qWait(20);
    QCOMPARE(window->document()->logMessage(), log);
    // The window's own focusWidget() is asked, which names the field even when the window is not
    // the active one.
    QCOMPARE(window->focusWidget(), static_cast<QWidget*>(window->customSizeEdit()));

    // A new build that passes: no band while it runs, then its own, with no note.
    chooseSize(window, SizeChoice::Fit);
    window->buildButton()->click();
    // The click starts the build before it returns, so the running state and the missing band can
    // be checked at once, with no wait.
    QVERIFY(window->document()->isRunning());
    QVERIFY(!window->verdictFrame()->isVisibleTo(window));
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Unchecked));
    QVERIFY(window->verdictLabel()->text().startsWith("<b>" + text("APP_VERDICT_UNCHECKED") + "</b>"));
    QVERIFY(!window->verdictLabel()->text().contains("1474560"));
    QVERIFY(!window->verdictLabel()->text().contains(note));
}

// The estimate follows the choices, and is close to what the build makes.
void AppWindowTest::sizeNoteEstimatesBeforeBuild() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Estimated", 3 * 1024 * 1024);
    // Forty notes on top of the usual four items make the 44 expected below. Many small files also
    // make the estimate depend on more than the bytes of one large file.
    for (int i = 0; i < 40; ++i) writeFile(QStringLiteral("%1/Note %2.txt").arg(source).arg(i), QByteArray(700, 'n'));
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    QString image = dir.filePath("Estimated.img");
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    // The count is not ready when the window opens. Until `counted` is set the summary's figures
    // are not final, and the size note can't be judged by them.
    QTRY_VERIFY(window->document()->sourceSummary().counted);
    QCOMPARE(window->document()->sourceSummary().items, uint64_t(44));

    chooseSize(window, SizeChoice::Floppy1440K);
    QVERIFY(window->sizeNoteLabel()->property("problem").toBool());
    QVERIFY2(window->sizeNoteLabel()->text().endsWith("; 1.4 MiB (1440K) is too small."),
             qPrintable(window->sizeNoteLabel()->text()));
    chooseSize(window, SizeChoice::Custom, "20M");
    // The property and the wording are checked apart, since the problem mark could be left over
    // from the floppy while the text is already new.
    QVERIFY(!window->sizeNoteLabel()->property("problem").toBool());
    QVERIFY2(window->sizeNoteLabel()->text().endsWith("; 20 MiB holds it."), qPrintable(window->sizeNoteLabel()->text()));

    // Leaving the large file out is counted again, and the estimate follows.
    chooseSize(window, SizeChoice::Fit);
    const QString withData = window->sizeNoteLabel()->text();
    window->excludesEdit()->setPlainText("*.bin");
    // The item count and the note are waited for separately, as the label may follow the new count
    // a little later.
    QTRY_COMPARE(window->document()->sourceSummary().items, uint64_t(43));
    QTRY_VERIFY(window->sizeNoteLabel()->text() != withData);
    // What is left is about 28 KB (40 times 700 bytes and the 20 of Read Me), yet the fitted size
    // is 800 KiB: a volume for so little is not made smaller than that floppy.
    QCOMPARE(window->sizeNoteLabel()->text(), QString::fromStdString(QWLocalizedText("APP_SIZE_NEEDS %@", "800 KiB (800K)")));
    window->excludesEdit()->clear();
    QTRY_COMPARE(window->document()->sourceSummary().items, uint64_t(44));

    // The fitted estimate is within 2% of the image the build makes.
    SizeNote note = sizeNoteFor(window->settings(), window->document()->sourceSummary());
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Unchecked));
    const double built = double(QFileInfo(image).size());
    HFSVolumeRequest request;
    // Works the geometry out again from the counted leaf nodes and forks. The request is left at
    // its defaults, which matches the Fit choice in the window.
    auto geometry = HFSChooseVolumeGeometry(window->document()->sourceSummary().leafNodes,
                                            window->document()->sourceSummary().forks, request);
    QVERIFY(geometry.has_value());
    // The margin is a share of the real size: for an image of 4000000 bytes the estimate may be
    // off by 80000 either way.
    QVERIFY2(std::abs(double(geometry->volumeBytes) - built) <= built * 0.02,
             qPrintable(QStringLiteral("estimated %1, built %2").arg(geometry->volumeBytes).arg(built)));
    // Ties the note to the same geometry. Without this the figures could agree while the label
    // showed something else.
    QVERIFY2(note.text.contains(appByteCountText(geometry->volumeBytes)), qPrintable(note.text));
    // The item count is the build's own.
    QCOMPARE(window->document()->progress().itemsTotal, window->document()->sourceSummary().items);
}

void AppWindowTest::diskCopyOffersItsFourFloppies() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Floppies"), QString());
    QVERIFY(window != nullptr);
    // Reads the box afresh at each call, since changing the image kind rebuilds its rows.
    // Comparing the whole list checks the order as well as the contents.
    auto offered = [&] {
        QList<int> choices;
        for (int i = 0; i < window->sizeBox()->count(); ++i) choices << window->sizeBox()->itemData(i).toInt();
        return choices;
    };
    const QList<int> general = {int(SizeChoice::Fit), int(SizeChoice::FitPlusFree), int(SizeChoice::Floppy800K),
                                int(SizeChoice::Floppy1440K), int(SizeChoice::Custom)};
    QCOMPARE(offered(), general);
    // A custom size is set first so that the switch to DiskCopy has something to give up: neither
    // the choice nor its field may survive it.
    chooseSize(window, SizeChoice::Custom, "20M");
    window->imageKindBox()->setCurrentIndex(window->imageKindBox()->findData(int(HFSBuildOptions::ImageKind::DiskCopy)));
    QCOMPARE(offered(), (QList<int>{int(SizeChoice::Floppy400K), int(SizeChoice::Floppy720K),
                                    int(SizeChoice::Floppy800K), int(SizeChoice::Floppy1440K)}));
    QCOMPARE(window->settings().size, SizeChoice::Floppy800K);  // what a DiskCopy image is without a size
    QVERIFY(!window->customSizeEdit()->isVisibleTo(window));
    QCOMPARE(window->sizeBox()->itemText(3), QString("Floppy: 1.4 MiB (1440K)"));
    // 720K exists only among the DiskCopy choices. Going back to a bare volume therefore can't
    // keep it, and the size falls back to Fit.
    chooseSize(window, SizeChoice::Floppy720K);
    QCOMPARE(window->settings().size, SizeChoice::Floppy720K);
    window->imageKindBox()->setCurrentIndex(window->imageKindBox()->findData(int(HFSBuildOptions::ImageKind::BareVolume)));
    QCOMPARE(offered(), general);
    QCOMPARE(window->settings().size, SizeChoice::Fit);
    for (int i = 0; i < window->sizeBox()->count(); ++i) {
        // Looks for grouped digits such as 819,200 or a run of five digits. The four of "1440K"
        // pass.
        QVERIFY2(!window->sizeBox()->itemText(i).contains(QRegularExpression("\\d,\\d{3}|\\d{5}")),
                 qPrintable(window->sizeBox()->itemText(i)));  // no raw byte counts
    }
}

void AppWindowTest::sizesReadInTheAppsUnits_data() {
    // The column type must match the QFETCH in the test exactly, hence the ull on each number.
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("bytes") << 512ull << "512 B";
    QTest::newRow("400K") << 409600ull << "400 KiB (400K)";
    QTest::newRow("720K") << 737280ull << "720 KiB (720K)";
    QTest::newRow("800K") << 819200ull << "800 KiB (800K)";
    QTest::newRow("1440K") << 1474560ull << "1.4 MiB (1440K)";
    QTest::newRow("20M") << 20971520ull << "20 MiB";
    // 206.5 times 1048576 is 216530944 exactly, so this row shows that the fraction is kept, while
    // the 20M row shows that a whole number gets no ".0".
    QTest::newRow("206.5M") << 216530944ull << "206.5 MiB";
}

void AppWindowTest::encodingNamesComeFromTheTextTable() {
    // An empty or shortened list would let the loop pass without testing much, so the length is
    // checked first.
    QVERIFY(nameEncodingChoices().size() >= 15);
    for (const NameEncodingChoice& choice : nameEncodingChoices()) {
        // The key is looked for on its own before its text is compared, so a failure tells a
        // missing entry from a wrong one and names the key.
        QVERIFY2(QWHasTextForKey(choice.key), choice.key);
        QCOMPARE(appText(choice.key), QString::fromLatin1(choice.label));
    }
}

void AppWindowTest::messagesSaySizesInTheAppsUnits() {
    // 3047424 / 1048576 is 2.90625, shown as 2.9 MiB. The K figure stays only for a size that is a
    // known floppy: (1440K) is kept and (2976K) is dropped.
    QCOMPARE(inAppUnits("'x' does not fit in a volume of 1474560 bytes (1440K): it needs at least 3047424 bytes (2976K)."),
             QString("'x' does not fit in a volume of 1.4 MiB (1440K): it needs at least 2.9 MiB."));
    // 95682560 bytes are exactly 91.25 MiB, a tie that has to come out as 91.2. A different way of
    // rounding would show here.
    QCOMPARE(inAppUnits("needs 95682560 bytes (about 91.2M) or more"), QString("needs 91.2 MiB or more"));
    // A small count in bytes is left as it is.
    QCOMPARE(inAppUnits("a file of 12 bytes"), QString("a file of 12 bytes"));
}

void AppWindowTest::sizesReadInTheAppsUnits() {
    QFETCH(qulonglong, bytes);
    QFETCH(QString, shown);
    QCOMPARE(appByteCountText(bytes), shown);
}

// Sidecars and litter are no items of the volume, so the count leaves them out.
void AppWindowTest::countIsWhatGoesOnTheVolume() {
    QTemporaryDir dir;
    QString source = dir.filePath("With Sidecars");
    fs::create_directories(toPath(source) / ".AppleDouble");
    writeFile(source + "/App", "app");
    // The explicit lengths are needed: a QByteArray made from a bare literal ends at the first
    // NUL, which here is the very first byte. The 8, 16 and 14 bytes come to 38, and the eight
    // letters with 24 zeros add another 32.
    QByteArray sidecar("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
    sidecar += QByteArray(16, '\0') + QByteArray("\x00\x01\x00\x00\x00\x09\x00\x00\x00\x26\x00\x00\x00\x20", 14);
    sidecar += "APPLtool" + QByteArray(24, '\0');
    writeFile(source + "/._App", sidecar);
    writeFile(source + "/.DS_Store", "litter");
    writeFile(source + "/Notes", "notes\n");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, dir.filePath("With Sidecars.img"));
    QVERIFY(window != nullptr);
    QTRY_VERIFY(window->document()->sourceSummary().counted);
    QCOMPARE(window->document()->sourceSummary().items, uint64_t(3));  // the root, App, Notes
    // The 9 bytes are the 3 of App and the 6 of Notes; neither the sidecar nor the litter adds to
    // the size.
    QVERIFY2(window->sourceLabel()->text().endsWith(": 3 items, 9 B"), qPrintable(window->sourceLabel()->text()));
    window->includeAllBox()->setChecked(true);  // the litter is kept now
    // Only .DS_Store joins the count. The sidecar and the .AppleDouble folder still stand for no
    // item of their own, or the count would be above 4.
    QTRY_COMPARE(window->document()->sourceSummary().items, uint64_t(4));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    // The build has to arrive at the number the window showed before it.
    QCOMPARE(window->document()->progress().itemsTotal, uint64_t(4));
}

void AppWindowTest::closeDuringTheCheckWaitsForTheAnswer_data() {
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("quit");  // File > Quit asks, rather than the window's close
    QTest::newRow("close, go on") << false << false;
    QTest::newRow("close, stop") << true << false;
    QTest::newRow("quit, go on") << false << true;
    QTest::newRow("quit, stop") << true << true;
}

// The question is up while the check ends: nothing is put in place before the answer.
void AppWindowTest::closeDuringTheCheckWaitsForTheAnswer() {
    QFETCH(bool, stop);
    QFETCH(bool, quit);
    QTemporaryDir dir;
    // The checker creates this file as its first act, which tells the test that the check has
    // really begun. The second of sleep after it leaves time to bring the question up.
    QString started = dir.filePath("started");
    QString checker = makeChecker(dir, "touch \"" + started.toUtf8() + "\"; sleep 1; exit 0");
    QString image = dir.filePath("Asked.img");
    // These 17 bytes mark the earlier image: the size checks below tell by them whether the file
    // has been replaced.
    writeFile(image, "the earlier image");
    AskingPanels panels;
    panels.questionAnswers = {stop};
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    // Closing may delete the window, and a QPointer then turns null instead of dangling.
    QPointer<DocumentWindow> window = openWindow(delegate, makeSource(dir, "Asked"), QString());
    QVERIFY(window != nullptr);
    QVERIFY(window->document()->setImageURL(toPath(image)));
    // Holds the document beyond its window, since its stage is still read after the close.
    std::shared_ptr<Document> document = window->document();
    panels.questionAnswers.push_front(true);  // replace the earlier image
    // The click asks about replacing the image first and takes the `true` at the front; `stop` is
    // left for the question about closing.
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    QTRY_COMPARE(int(document->stage()), int(BuildStage::Checking));
    bool waitedAtTheRename = false;
    // Set only now, after the replace question has been answered, so it runs for the close or quit
    // question alone.
    panels.onQuestion = [&] {
        // The user reads the question for as long as the check takes, and longer.
        const std::shared_ptr<RenameGate> gate = document->lastRequest().renameGate;
        // The gate waits when the check is over and the build stands just before putting the new
        // image in place. A failed QTRY leaves only this lambda, which is why the flag below is
        // set after it and checked outside.
        QTRY_VERIFY_WITH_TIMEOUT(gate && gate->isWaiting(), kBuildTimeout);
        waitedAtTheRename = true;
        // Long enough for a rename that did not wait for the answer to show in the size.
        QTest::qWait(100);
        QCOMPARE(QFile(image).size(), qint64(17));  // still the earlier image
        QVERIFY(document->isRunning());
    };
    if (quit) {
        delegate.quit(true);
    } else {
        // close() tells whether the window did close: stopping the build lets it, going on keeps
        // it open.
        QCOMPARE(window->close(), stop);
    }
    QVERIFY(waitedAtTheRename);
    if (!quit) QVERIFY2(panels.questions.back().contains("is being checked"), qPrintable(panels.questions.back()));
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QCOMPARE(int(document->stage()), int(stop ? BuildStage::Cancelled : BuildStage::Passed));
    // The sizes must be equal exactly when the build was stopped: 17 bytes still there after a
    // stop, something else after going on.
    QCOMPARE(QFile(image).size() == qint64(17), stop);
    // A window kept open is closed here without another question, as the script holds no further
    // answer. The pointer is tested first because the window may be gone already.
    if (!stop && window) window->setClosesWithoutAsking(true), window->close();
}

void AppWindowTest::layoutHoldsAtItsSmallestSize_data() {
    QTest::addColumn<bool>("moreChoices");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("size");
    QTest::newRow("fewer choices") << false << int(HFSBuildOptions::ImageKind::BareVolume) << int(SizeChoice::Fit);
    QTest::newRow("more choices, free space")
        << true << int(HFSBuildOptions::ImageKind::BareVolume) << int(SizeChoice::FitPlusFree);
    QTest::newRow("more choices, partitioned, custom")
        << true << int(HFSBuildOptions::ImageKind::PartitionedDisk) << int(SizeChoice::Custom);
}

// At its minimum size and at 800x600 no widget of the window lies over
// another one or is squeezed below its own minimum.
void AppWindowTest::layoutHoldsAtItsSmallestSize() {
    QFETCH(bool, moreChoices);
    QFETCH(int, kind);
    QFETCH(int, size);
    QTemporaryDir dir;
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "A Folder With A Rather Long Name"), QString());
    QVERIFY(window != nullptr);
    window->moreChoicesButton()->setChecked(moreChoices);
    window->imageKindBox()->setCurrentIndex(window->imageKindBox()->findData(kind));
    // "10M" lands in the free space or the custom field according to the row; for Fit it goes
    // nowhere.
    chooseSize(window, SizeChoice(size), "10M");
    // The count changes the text of the source label, so the layout is measured only once that has
    // settled.
    QTRY_VERIFY(window->document()->sourceSummary().counted);
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    // The smallest size must fit within 800x600, or the second round below would ask for less than
    // the window can take.
    QVERIFY2(least.width() <= 800 && least.height() <= 600,
             qPrintable(QStringLiteral("%1x%2").arg(least.width()).arg(least.height())));
    for (QSize shown : {least, QSize(800, 600)}) {
        window->resize(shown);
        // The layout is redone through events after a resize. The size is then compared because a
        // window that grew by itself would hide the problem looked for.
        QTest::qWait(50);
        QCOMPARE(window->size(), shown);
        QStringList problems = layoutProblems(window);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
        // The choices scroll rather than overlap: all of them stay reachable.
        QVERIFY(window->choicesArea()->widget()->height() >= window->choicesArea()->widget()->minimumSizeHint().height());
    }
    // A wrong layout is caught: two widgets put one over the other.
    window->statusLabel()->setGeometry(window->tabs()->geometry());
    // Checked straight away, before the event loop can run the layout again and put the label
    // back.
    QVERIFY(!layoutProblems(window).isEmpty());
}

void AppWindowTest::mnemonicsDoNotClash() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Keys"), QString());
    QVERIFY(window != nullptr);
    // Each letter with all the texts that claim it, so a clash can name both sides in its message.
    std::map<QChar, QStringList> holders;
    auto take = [&](const QString& text) {
        if (QChar letter = mnemonicOf(text); !letter.isNull()) holders[letter] << text;
    };
    for (QAction* menu : window->menuBar()->actions()) take(menu->text());
    // findChildren returns hidden widgets too, so the buttons of closed panels are held to the
    // same rule as those in view.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) take(button->text());
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // In a label an & marks a key only when there is a buddy to take the focus; other labels
        // are left out.
        if (label->buddy() != nullptr) take(label->text());
    }
    for (int i = 0; i < window->tabs()->count(); ++i) take(window->tabs()->tabText(i));
    // Guards against a search that finds next to nothing and so finds no clash either.
    QVERIFY(holders.size() >= 18);
    for (const auto& [letter, texts] : holders) {
        QVERIFY2(texts.size() == 1, qPrintable(QStringLiteral("%1: %2").arg(letter).arg(texts.join(", "))));
    }
    QVERIFY(!window->buildButton()->text().isEmpty() && mnemonicOf(window->buildButton()->text()) == QChar('B'));
}

void AppWindowTest::keyboardReachesEverything() {
    QTemporaryDir dir;
    QString started = dir.filePath("started");
    // exec puts sleep in the shell's place, so stopping the checker stops the sleep itself and
    // leaves no child behind. Five minutes is the time a cancel has to cut short.
    QString checker = makeChecker(dir, "touch \"" + started.toUtf8() + "\"; exec sleep 300");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Typed"), dir.filePath("Typed.img"));
    QVERIFY(window != nullptr);
    // Keys and focus go to the active window, so the rest means nothing before this one is active.
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The first field has the focus; Change... comes right before it.
    QCOMPARE(window->focusWidget(), static_cast<QWidget*>(window->volumeNameEdit()));
    window->changeImageButton()->setFocus();
    // Tab from the button before it must land on the volume name, which shows the order as well as
    // the focus.
    QTest::keyClick(window->changeImageButton(), Qt::Key_Tab);
    QCOMPARE(window->focusWidget(), static_cast<QWidget*>(window->volumeNameEdit()));
    // "More choices" opens from the keyboard too.
    QTest::keyClick(window, Qt::Key_O, Qt::AltModifier);
    QTRY_VERIFY(window->moreChoicesButton()->isChecked());  // a mnemonic clicks after a moment
    QVERIFY(window->moreChoicesPanel()->isVisibleTo(window));
    // Escape stops a running build.
    window->buildButton()->click();
    // Waits for the checker to be running, so Escape meets a build in progress and not one about
    // to begin.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Cancelled));
    // Build has the focus again, shown as focus: it takes it from the keyboard too.
    QCOMPARE(window->focusWidget(), static_cast<QWidget*>(window->buildButton()));
    // Having the focus is not enough: a button that a click or a call can focus might still be
    // skipped by Tab.
    QVERIFY(window->buildButton()->focusPolicy() & Qt::TabFocus);
}

// The icon shows with or without Qt's SVG plugin: it comes drawn at six sizes too.
void AppWindowTest::aboutBoxShowsTheIcon() {
    QIcon icon = AppDelegate::applicationIcon();
    // Asks for the exact sizes, since an icon drawn from a vector alone need not list them.
    for (int side : {16, 32, 48, 64, 128, 256}) QVERIFY(icon.availableSizes().contains(QSize(side, side)));
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    QMessageBox* box = delegate.aboutBox();
    QImage shown = box->iconPixmap().toImage();
    QCOMPARE(shown.size(), QSize(64, 64));
    // The floppy's dark shell, left of its label: the icon, not an empty square.
    QColor shell = shown.pixelColor(10, 40);
    // Each of the two channels may be off by up to 7, so red passes from 51 to 65 and blue from 85
    // to 99; small differences in drawing do not matter, but an empty or see-through square fails.
    QVERIFY2(shell.alpha() == 255 && qAbs(shell.red() - 0x3a) < 8 && qAbs(shell.blue() - 0x5c) < 8,
             qPrintable(shell.name()));
    QVERIFY(shown.pixelColor(1, 1).alpha() < 255);  // the rounded corner is see-through
    // Without the plugin the drawing can't be read at all, so it is tried only where Qt says it
    // can.
    if (QImageReader::supportedImageFormats().contains("svg")) {
        QImageReader svg(QStringLiteral(":/folder2hfs.svg"));
        QVERIFY(!svg.read().isNull());
    }
}

// Each run starts on a line with its time; the sidecar line names only the
// conventions found; the last line before the verdict gives the size and free space.
void AppWindowTest::logSeparatesRunsAndClosesWithTheSize() {
    QTemporaryDir dir;
    // 900 KiB of data can't fit in 819200 bytes, so the image is larger than the 800K floppy and
    // its size is a computed one.
    QString source = makeSource(dir, "Logged", 900 * 1024);
    QByteArray sidecar("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
    sidecar += QByteArray(16, '\0') + QByteArray("\x00\x01\x00\x00\x00\x09\x00\x00\x00\x26\x00\x00\x00\x20", 14);
    sidecar += "TEXTttxt" + QByteArray(24, '\0');
    writeFile(source + "/._Read Me", sidecar);
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    QString image = dir.filePath("Logged.img");
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    // Two runs into the same image, so that the log has a boundary between them to show.
    for (int run = 0; run < 2; ++run) {
        window->buildButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    }
    const QStringList lines = window->document()->logMessage().split('\n', Qt::SkipEmptyParts);
    // Anchored at both ends: the line must hold the time and nothing else.
    const QRegularExpression started("^---- Build started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ----$");
    QCOMPARE(lines.filter(started).size(), 2);
    QVERIFY(started.match(lines.first()).hasMatch());
    QVERIFY2(lines.contains("Taken from sidecars: Finder information, 1 from AppleDouble."),
             qPrintable(window->document()->logMessage()));
    // No source of that kind is in the folder, so its name must not appear even with a count of
    // zero.
    QVERIFY(!window->document()->logMessage().contains("netatalk"));
    // An "@" stands in for the free space, which is not known yet. Cutting the text at it gives
    // the wording before and after the figure, whatever the text table says.
    const QString size = QString::fromStdString(QWLocalizedText("APP_LOG_IMAGE_SIZE %@ %@",
                                                                appByteCountText(QFileInfo(image).size()).toStdString(), "@"));
    // The last match is the second run's line, which belongs to the image now on disk.
    const QString closing = lines.filter(QRegularExpression("^The image is ")).last();
    QVERIFY2(closing.startsWith(size.section('@', 0, 0)) && closing.endsWith(size.section('@', 1)),
             qPrintable(closing));
    // The free space said is the volume's: hfsutils' count, in the app's units.
    const QString freeText = closing.mid(size.section('@', 0, 0).size()).chopped(size.section('@', 1).size());
    QProcess hvol;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // hmount keeps its record of the mounted volume in the home folder. A home of the test's own
    // leaves the user's record alone.
    environment.insert("HOME", dir.path());
    hvol.setProcessEnvironment(environment);
    // The image goes in as $1 (the second "sh" is $0), so a path with spaces stays one argument.
    // humount runs even when the mount fails.
    hvol.start("sh", {"-c", "hmount \"$1\" >/dev/null && hvol; humount >/dev/null", "sh", image});
    QVERIFY(hvol.waitForFinished(kBuildTimeout));
    QRegularExpressionMatch free = QRegularExpression("Volume has (\\d+) bytes free").match(hvol.readAllStandardOutput());
    QVERIFY(free.hasMatch());
    // Both sides are rounded to the app's units, so the comparison is of what the user reads, not
    // of single bytes.
    QCOMPARE(freeText, appByteCountText(free.captured(1).toULongLong()));
}

// A failed check's first finding is where the log stands, not its last line.
void AppWindowTest::logScrollsToTheFailure() {
    QTemporaryDir dir;
    // One heading, the finding, then 200 further lines: enough to push the finding far out of view
    // if the log simply stayed at its end. Status 8 makes the build fail.
    QString checker = makeChecker(dir, "echo '** Checking catalog file.'; echo '   Invalid leaf record count'; "
                                       "i=0; while [ $i -lt 200 ]; do echo \"   more output $i\"; i=$((i+1)); done; exit 8");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Found"), dir.filePath("Found.img"));
    QVERIFY(window != nullptr);
    // A shown window of a fixed size gives the log view a real height, on which the scroll bar's
    // range depends.
    window->resize(800, 600);
    window->show();
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Failed));
    QCOMPARE(window->tabs()->currentWidget(), static_cast<QWidget*>(window->logView()));
    // The text cursor marks the place the window chose, so its block is the line of the finding.
    QTextCursor cursor = window->logView()->textCursor();
    QVERIFY2(cursor.block().text().contains("Invalid leaf record count"), qPrintable(cursor.block().text()));
    QScrollBar* bar = window->logView()->verticalScrollBar();
    // A maximum of 0 would mean that everything fits and the position proves nothing, so that is
    // ruled out first.
    QVERIFY(bar->maximum() > 0 && bar->value() < bar->maximum());  // not at the end: at the finding
}

void AppWindowTest::showInFolderSaysWhenNoFileManagerStarts() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    QString source = makeSource(dir, "Shown");
    QString image = dir.filePath("Shown.img");
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    QList<QUrl> asked;
    // Takes the place of starting a file manager. It writes to `asked` by reference, so the list
    // has to last as long as the button can be clicked.
    window->setFolderOpener([&](const QUrl& url) {
        asked << url;
        return false;  // no file manager to start
    });
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY(window->showInFolderButton()->isVisibleTo(window));
    // The path is offered for copying only once the folder could not be opened.
    QVERIFY(!window->copyPathButton()->isVisibleTo(window));
    window->showInFolderButton()->click();
    // One request, and for the folder that holds the image rather than the image itself.
    QCOMPARE(asked, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
    QVERIFY2(window->statusLabel()->text().startsWith("No file manager could be started"),
             qPrintable(window->statusLabel()->text()));
    QVERIFY(window->copyPathButton()->isVisibleTo(window));
    window->copyPathButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), image);

    // A build that left no image offers nothing to show.
    window->document()->cancel();
    // A fresh path, where no file from the earlier build can lie and be taken for the result of
    // this one.
    QVERIFY(window->document()->setImageURL(toPath(dir.filePath("Never.img"))));
    window->sizeBox()->setCurrentIndex(window->sizeBox()->findData(int(SizeChoice::Custom)));
    window->customSizeEdit()->setText("10K");  // too small to hold any volume
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Failed));
    // Both buttons were showing after the first build, so this also checks that the failed one
    // takes them away again.
    QVERIFY(!window->showInFolderButton()->isVisibleTo(window));
    QVERIFY(!window->copyPathButton()->isVisibleTo(window));
}

// Supplies main() with the application object that widgets need. The moc file comes after the
// class because a Q_OBJECT class defined in a .cpp file needs its generated code included there.
QTEST_MAIN(AppWindowTest)
#include "AppWindowTest.moc"
