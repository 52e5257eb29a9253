/*
 * Asks for a new image length or an amount of free space and turns the answer into a ResizeChoice.
 * The constructor builds one of two forms: a list of floppy sizes for a DiskCopy image, or two
 * typed fields with a radio button each. The pointers of the form not built stay null, and
 * updateFields() and choice() tell the forms apart by that. accept() lets the dialog close only
 * when choice() yields a value.
 */
#include "app/ResizeDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/BuildJob.h"
#include "generator/HFSBuildOptions.h"

namespace hfs {

ResizeDialog::ResizeDialog(const QString& imageName, uint64_t currentBytes, uint64_t freeBytes, bool isDiskCopy,
                           QWidget* parent)
    : QDialog(parent), isDiskCopy_(isDiskCopy) {
    setWindowTitle(appText("APP_RESIZE_TITLE"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(appText("APP_RESIZE_INTRO %@ %@ %@", imageName.toStdString(),
                                     appByteCountText(currentBytes).toStdString(),
                                     appByteCountText(freeBytes).toStdString()),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* grid = new QGridLayout;
    sizeButton_ = new QRadioButton(appText("APP_RESIZE_NEW_SIZE"), this);
    sizeButton_->setChecked(true);
    grid->addWidget(sizeButton_, 0, 0);
    if (isDiskCopy_) {
        // A DiskCopy 4.2 image holds one floppy disk: one of the four sizes.
        floppyBox_ = new QComboBox(this);
        for (SizeChoice floppy : sizeChoicesForKind(HFSBuildOptions::ImageKind::DiskCopy)) {
            floppyBox_->addItem(appByteCountText(floppyBytes(floppy)), QVariant::fromValue<qulonglong>(floppyBytes(floppy)));
            // Preselects the floppy size equal to the image's length less 84 bytes: 819284 gives
            // 819200. Taking the smaller of the two numbers keeps the unsigned subtraction from
            // wrapping, so a length of 50 gives 0.
            if (floppyBytes(floppy) == currentBytes - std::min<uint64_t>(currentBytes, 84)) {
                floppyBox_->setCurrentIndex(floppyBox_->count() - 1);
            }
        }
        grid->addWidget(floppyBox_, 0, 1);
    } else {
        sizeEdit_ = new QLineEdit(this);
        sizeEdit_->setPlaceholderText(appText("APP_RESIZE_SIZE_PLACEHOLDER"));
        grid->addWidget(sizeEdit_, 0, 1);
        freeButton_ = new QRadioButton(appText("APP_RESIZE_FREE_SPACE"), this);
        grid->addWidget(freeButton_, 1, 0);
        freeEdit_ = new QLineEdit(this);
        freeEdit_->setPlaceholderText(appText("APP_RESIZE_SIZE_PLACEHOLDER"));
        grid->addWidget(freeEdit_, 1, 1);
        // The two radio buttons share a parent and so exclude each other; a change of either one
        // toggles this button, and one connection covers both.
        connect(freeButton_, &QRadioButton::toggled, this, &ResizeDialog::updateFields);
        connect(sizeEdit_, &QLineEdit::textEdited, this, [this] { sizeButton_->setChecked(true); });
        connect(freeEdit_, &QLineEdit::textEdited, this, [this] { freeButton_->setChecked(true); });
    }
    layout->addLayout(grid);
    problem_ = new QLabel(this);
    problem_->setWordWrap(true);
    layout->addWidget(problem_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setText(appText("APP_RESIZE_BUTTON"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &ResizeDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
    updateFields();
}

void ResizeDialog::updateFields() {
    // The floppy form has no typed fields to switch.
    if (freeButton_ == nullptr) return;
    sizeEdit_->setEnabled(sizeButton_->isChecked());
    freeEdit_->setEnabled(freeButton_->isChecked());
}

std::optional<ResizeChoice> ResizeDialog::choice() const {
    ResizeChoice choice;
    if (floppyBox_ != nullptr) {
        choice.size = floppyBox_->currentData().toULongLong();
        return choice;
    }
    const bool bySize = sizeButton_->isChecked();
    const QString typed = (bySize ? sizeEdit_ : freeEdit_)->text().trimmed();
    const std::optional<uint64_t> bytes = HFSParseByteCount(typed.toStdString());
    // Zero is refused along with unreadable text, because a 0 in ResizeChoice marks the member
    // that was not asked for.
    if (!bytes || *bytes == 0) {
        problem_->setText(appText("APP_RESIZE_BAD_SIZE %@", typed.toStdString()));
        return std::nullopt;
    }
    (bySize ? choice.size : choice.freeBytes) = *bytes;
    return choice;
}

void ResizeDialog::accept() {
    // On failure choice() has already written the problem into the dialog, which stays open for
    // another try.
    if (choice()) QDialog::accept();
}

}  // namespace hfs
