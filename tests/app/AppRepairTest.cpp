// The app's Repair... offer, headless (offscreen): the image window shows it
// once its check fails on the image and not when the check passes, and the
// dialog lists the dry run's changes before the repair writes them (or says
// what it will not mend, with its Repair button off).
#include <QFile>
#include <QSignalSpy>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "app/ImageEditing.h"
#include "app/ImageWindow.h"
#include "app/RepairDialog.h"
#include "app/VolumeContents.h"
#include "check/HFSChecker.h"
#include "repair/HFSImageRepair.h"

using namespace hfs;
namespace fs = std::filesystem;

namespace {

constexpr int kTimeout = 60000;  // a guard against a hang, not a measurement
constexpr qint64 kVolumeBytes = 819200;

QString toolPath() { return qEnvironmentVariable("FOLDER2HFS_BINARY_DIR") + QStringLiteral("/bin/folder2hfs"); }

int run(const QString& program, const QStringList& arguments, const QString& home = {}) {
    QProcess process;
    if (!home.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    if (!process.waitForFinished(kTimeout) || process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

// An 800 KiB volume holding `file`, built by the tool.
fs::path buildImage(const QTemporaryDir& dir, const QByteArray& contents) {
    const QString source = dir.filePath(QStringLiteral("src"));
    QDir().mkpath(source);
    QFile file(source + QStringLiteral("/file"));
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(contents);
    file.close();
    const QString image = dir.filePath(QStringLiteral("disk.img"));
    if (run(toolPath(), {QStringLiteral("build"), QStringLiteral("-q"), QStringLiteral("--size"), QStringLiteral("800K"),
                         QStringLiteral("-o"), image, source}) != 0)
        return {};
    return image.toStdString();
}

// Adds `delta` to a big-endian 32-bit MDB field in both copies.
bool patchMDB(const fs::path& image, qint64 field, int delta) {
    QFile file(QString::fromStdString(image.string()));
    if (!file.open(QIODevice::ReadWrite) || file.size() != kVolumeBytes) return false;
    for (qint64 mdb : {qint64{1024}, kVolumeBytes - 1024}) {
        file.seek(mdb + field);
        QByteArray bytes = file.read(4);
        quint32 value = (quint32(quint8(bytes[0])) << 24) | (quint32(quint8(bytes[1])) << 16) |
                        (quint32(quint8(bytes[2])) << 8) | quint32(quint8(bytes[3]));
        value += quint32(delta);
        for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (24 - 8 * i));
        file.seek(mdb + field);
        file.write(bytes);
    }
    return true;
}

QPushButton* offerOf(ContentsView& view) { return view.findChild<QPushButton*>(QStringLiteral("repairOffer")); }

// Runs the window's Check Now and waits for its verdict.
bool checkedNow(ImageWindow& window) {
    QSignalSpy ended(window.editing(), &ImageEditing::checkEnded);
    window.editing()->checkNow();
    return ended.count() == 1 || ended.wait(kTimeout);
}

}  // namespace

class AppRepairTest : public QObject {
    Q_OBJECT

private slots:
    void aDamagedImageIsOfferedItsRepair();
    void anUnmendableImageGetsNoRepairButton();
};

void AppRepairTest::aDamagedImageIsOfferedItsRepair() {
    QTemporaryDir dir;
    const QByteArray contents(3000, 'x');
    const fs::path image = buildImage(dir, contents);
    QVERIFY(!image.empty());
    {
        ImageWindow window(image, WindowActions{});
        QVERIFY(checkedNow(window));
        QVERIFY(offerOf(*window.contentsView())->isHidden());
    }

    QVERIFY(patchMDB(image, 84, 1));  // drFilCnt one too many
    ImageWindow window(image, WindowActions{});
    QVERIFY(offerOf(*window.contentsView())->isHidden());
    QVERIFY(checkedNow(window));
    QVERIFY(!offerOf(*window.contentsView())->isHidden());

    HFSRepairOptions dryRun;
    dryRun.dryRun = true;
    const auto report = HFSRepairImage(image, dryRun);
    QVERIFY(report.has_value());
    RepairDialog dialog(image, *report);
    QVERIFY2(dialog.text().contains(QStringLiteral("file count 2 -> 1")), qPrintable(dialog.text()));
    dialog.repair();
    QVERIFY(dialog.repaired());
    QCOMPARE(int(HFSCheckImage(image).verdict), int(HFSCheckVerdict::valid));
    QVERIFY(!fs::exists(HFSRepairUndoPath(image)));

    // hfsutils reads the repaired volume (a copy: mounting may write to it).
    const QString copy = dir.filePath(QStringLiteral("copy.img")), out = dir.filePath(QStringLiteral("out"));
    QVERIFY(QFile::copy(QString::fromStdString(image.string()), copy));
    QCOMPARE(run(QStringLiteral("hmount"), {copy}, dir.path()), 0);
    QCOMPARE(run(QStringLiteral("hcopy"), {QStringLiteral("-r"), QStringLiteral(":file"), out}, dir.path()), 0);
    run(QStringLiteral("humount"), {}, dir.path());
    QFile read(out);
    QVERIFY(read.open(QIODevice::ReadOnly));
    QCOMPARE(read.readAll(), contents);
}

void AppRepairTest::anUnmendableImageGetsNoRepairButton() {
    QTemporaryDir dir;
    const fs::path image = buildImage(dir, QByteArray(100, 'y'));
    QVERIFY(!image.empty());
    QVERIFY(patchMDB(image, 16, 0x7000));  // the low half, drNmAlBlks (at 18), far beyond the image
    HFSRepairOptions dryRun;
    dryRun.dryRun = true;
    const auto report = HFSRepairImage(image, dryRun);
    QVERIFY(report.has_value());
    QCOMPARE(int(report->outcome), int(HFSRepairOutcome::unmendable));
    RepairDialog dialog(image, *report);
    QVERIFY2(dialog.text().contains(QStringLiteral("does not mend")), qPrintable(dialog.text()));
    int repairButtons = 0;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->text() != QStringLiteral("Repair")) continue;
        ++repairButtons;
        QVERIFY(!button->isEnabled());
    }
    QCOMPARE(repairButtons, 1);
}

QTEST_MAIN(AppRepairTest)
#include "AppRepairTest.moc"
