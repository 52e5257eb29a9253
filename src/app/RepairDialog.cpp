/*
 * Carries a repair from the offer button to the rewritten image. updateOffer() stores the image's
 * path on the hidden button and shows it; a click makes a dry run of that image and opens the
 * dialog on its report. repair() then runs the repair proper, checks the image again and rewrites
 * the dialog's text. Once the dialog closes, repaired() decides whether the caller's reload runs.
 * offerButton() has to come before updateOffer(), which does nothing in a view that has no such
 * button.
 */
#include "app/RepairDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "check/HFSImageChecking.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// offerButton() and updateOffer() are static and share no member: the button is found again by
// this object name, and the click reads the image's path from the property below.
constexpr const char* kOfferName = "repairOffer";
constexpr const char* kImageProperty = "repairImage";

QString textOf(const std::string& text) { return QString::fromStdString(text); }

// Falls back to the name read before the repair when the volume's own entry has none.
QString volumeName(const HFSVolumeRepair& volume) {
    return textOf(volume.volume.name.empty() ? volume.before.volumeName : volume.volume.name);
}

// One paragraph per volume: its changes, or what the repair will not mend.
QString describe(const HFSRepairReport& report) {
    QStringList lines;
    for (const HFSVolumeRepair& volume : report.volumes) {
        // Refusals are tested first: a volume that has any is described by them alone, even if the
        // report also lists changes for it.
        if (!volume.refusals.empty()) {
            lines << textOf(QWLocalizedText("REPAIR_UNMENDABLE %@", volumeName(volume).toStdString()));
            for (const HFSCheckFinding& refusal : volume.refusals)
                lines << textOf(QWLocalizedText("REPAIR_UNMENDABLE_ITEM %@ %@", refusal.where, refusal.message));
        } else if (!volume.changes.empty()) {
            lines << textOf(QWLocalizedText("APP_REPAIR_VOLUME %@", volumeName(volume).toStdString()));
            for (const std::string& change : volume.changes) lines << QStringLiteral("  ") + textOf(change);
        } else {
            lines << textOf(QWLocalizedText("REPAIR_NOTHING %@", volumeName(volume).toStdString()));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

RepairDialog::RepairDialog(const std::filesystem::path& image, HFSRepairReport report, QWidget* parent)
    : QDialog(parent), image_(image), report_(std::move(report)) {
    setWindowTitle(textOf(QWLocalizedText("APP_REPAIR_TITLE")));
    auto* layout = new QVBoxLayout(this);
    // An outcome other than wouldMend still opens the dialog, so the reasons can be read, but
    // leaves the repair button disabled.
    const bool mendable = report_.outcome == HFSRepairOutcome::wouldMend;
    intro_ = new QLabel(textOf(QWLocalizedText(mendable ? "APP_REPAIR_INTRO %@" : "APP_REPAIR_REFUSED %@",
                                               image.filename().string())),
                        this);
    intro_->setWordWrap(true);
    list_ = new QPlainTextEdit(describe(report_), this);
    list_->setReadOnly(true);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    repairButton_ = buttons_->addButton(textOf(QWLocalizedText("APP_REPAIR_BUTTON")), QDialogButtonBox::AcceptRole);
    repairButton_->setEnabled(mendable);
    connect(repairButton_, &QPushButton::clicked, this, &RepairDialog::repair);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(intro_);
    layout->addWidget(list_, 1);
    layout->addWidget(buttons_);
    resize(560, 320);
}

QString RepairDialog::text() const { return intro_->text() + QLatin1Char('\n') + list_->toPlainText(); }

void RepairDialog::repair() {
    // Disabled before the work starts and not enabled again, so one dialog makes one attempt,
    // whether it succeeds or not.
    repairButton_->setEnabled(false);
    Error error;
    // Runs with default options, where the offer asked for a dry run. The outcome is tested
    // afresh, since the image may have changed after the list was made.
    const auto report = HFSRepairImage(image_, {}, &error);
    if (!report || report->outcome != HFSRepairOutcome::mended) {
        intro_->setText(report ? textOf(QWLocalizedText("APP_REPAIR_REFUSED %@", image_.filename().string()))
                               : textOf(error.description));
        if (report) list_->setPlainText(describe(*report));
        return;
    }
    // Set before the check below, so the view reloads a mended image even when that image still
    // fails the check.
    repaired_ = true;
    // The check a plain check runs; the undo file stays unless the image passes it.
    HFSImageCheckOptions options;
    options.checker = HFSDefaultImageChecker();
    const bool passed = HFSCheckImageFile(image_, options).outcome == HFSImageCheckOutcome::passed;
    if (passed) {
        // The error_code overload does not throw, so an undo file that cannot be deleted does not
        // turn a finished repair into a failure.
        std::error_code ignored;
        std::filesystem::remove(report->undoFile, ignored);
    }
    intro_->setText(passed ? textOf(QWLocalizedText("APP_REPAIR_DONE %@", image_.filename().string()))
                           : textOf(QWLocalizedText("APP_REPAIR_DONE_FAILING %@ %@", image_.filename().string(),
                                                    report->undoFile.string())));
    list_->setPlainText(describe(*report));
    // Close has the reject role, so it ends the dialog through the connection Cancel used. The
    // repair button is not a standard button and stays in the row, disabled.
    buttons_->setStandardButtons(QDialogButtonBox::Close);
}

QWidget* RepairDialog::offerButton(QWidget* view, std::function<void()> reload) {
    auto* button = new QPushButton(textOf(QWLocalizedText("APP_REPAIR_OFFER")), view);
    button->setObjectName(QLatin1String(kOfferName));
    button->setVisible(false);
    connect(button, &QPushButton::clicked, view, [view, button, reload] {
        const std::filesystem::path image = button->property(kImageProperty).toString().toStdString();
        HFSRepairOptions options;
        options.dryRun = true;
        const auto report = HFSRepairImage(image, options);
        if (!report) return;
        RepairDialog dialog(image, *report, view);
        dialog.exec();
        // A cancelled or refused repair leaves the view as it is.
        if (dialog.repaired()) reload();
    });
    return button;
}

void RepairDialog::updateOffer(QWidget* view, const std::filesystem::path& image) {
    auto* button = view->findChild<QPushButton*>(QLatin1String(kOfferName));
    if (button == nullptr) return;
    // Shown only after the window's own check failed: the dry run runs when
    // the button is pressed, never behind the user's back, so it cannot hold
    // the image's lock while the window edits it.
    button->setProperty(kImageProperty, QString::fromStdString(image.string()));
    button->setVisible(!image.empty());
}

}  // namespace hfs
