/*
 * Runs the app's modal file panels and message boxes and turns their answers into absolute paths,
 * or into an empty result when the user cancels. Choosing sources goes through a QFileDialog
 * subclass that accepts files and folders together; the other panels use Qt's dialogs as they
 * come. Nothing is kept between calls, as each panel builds its dialog anew and reads the choice
 * once it has ended.
 */
#include "app/Panels.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

#include "app/BuildJob.h"

namespace hfs {
namespace {

std::filesystem::path toPath(const QString& text) { return std::filesystem::path(text.toStdString()); }

QString toText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

SourceFileDialog::SourceFileDialog(QWidget* parent) : QFileDialog(parent) {
    setWindowTitle(appText("APP_PANEL_CHOOSE_TITLE"));
    // The relabelling below looks up Qt's own child widgets, which a native dialog would not have.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, appText("APP_PANEL_CHOOSE"));
    setNameFilter(appText("APP_PANEL_ANY_ITEM"));
    setDirectory(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    resize(820, 520);
    // Qt names the button "Open" whenever a folder is selected, as if it would
    // enter it; here it chooses the folder, so keep saying so. Connected after
    // the dialog's own handlers, these run after Qt has set its label.
    auto relabel = [this] {
        if (auto* box = findChild<QDialogButtonBox*>()) {
            if (QPushButton* button = box->button(QDialogButtonBox::Open)) button->setText(appText("APP_PANEL_CHOOSE_BUTTON"));
        }
    };
    connect(this, &QFileDialog::currentChanged, this, relabel);
    connect(this, &QFileDialog::directoryEntered, this, relabel);
    // This is the object name Qt gives the field inside its dialog; if it is not found, typing
    // just doesn't trigger the relabelling.
    if (auto* nameEdit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        connect(nameEdit, &QLineEdit::textChanged, this, relabel);
    }
    relabel();
}

// Decides what the choose button returns. Items that exist are taken as they are, folders
// included; a name that doesn't exist is left out as long as another one does.
void SourceFileDialog::accept() {
    // Files and folders selected in the list, or a path typed into the name field.
    QStringList picked = selectedFiles();
    // The dialog can stay open after an accept that found nothing, so this may run again and must
    // not keep earlier picks.
    chosen_.clear();
    for (const QString& item : picked) {
        QFileInfo info(item);
        if (!info.exists()) {
            continue;
        }
        chosen_.push_back(toPath(info.absoluteFilePath()));
    }
    if (chosen_.empty()) {
        QFileDialog::accept();  // Qt's own handling: enter a typed folder, warn about a missing name
        return;
    }
    // Calls the grandparent on purpose: QFileDialog::accept would enter a selected folder in this
    // file mode instead of returning it.
    QDialog::accept();
}

std::vector<std::filesystem::path> QtPanels::runOpenPanel(QWidget* parent) {
    SourceFileDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    return dialog.chosenItems();
}

// Returns the path to write to, or nullopt on cancel. The file need not exist yet, which is why
// the mode is AnyFile. The suffix is added only to a name without one, so "Photos.dsk" stays as
// typed.
std::optional<std::filesystem::path> QtPanels::runSavePanel(QWidget* parent, const QString& presetName,
                                                            const std::filesystem::path& directory) {
    QFileDialog dialog(parent, appText("APP_PANEL_SAVE_TITLE"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({appText("APP_PANEL_SAVE_FILTER"), appText("APP_PANEL_ALL_FILES")});
    dialog.resize(820, 520);
    dialog.setDefaultSuffix(QStringLiteral("img"));  // "Photos" typed alone saves Photos.img
    dialog.setDirectory(toText(directory));
    dialog.selectFile(presetName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return toPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
}

std::optional<std::filesystem::path> QtPanels::runFolderPanel(QWidget* parent, const QString& title) {
    const QString folder = QFileDialog::getExistingDirectory(
        parent, title, QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    // Qt reports a cancelled folder dialog as an empty string. It has to be caught here, before an
    // absolute path is made from it.
    if (folder.isEmpty()) return std::nullopt;
    return toPath(QFileInfo(folder).absoluteFilePath());
}

void QtPanels::presentMessage(QWidget* parent, const QString& message) {
    QMessageBox::information(parent, QStringLiteral("folder2hfs"), message);
}

std::optional<std::filesystem::path> QtPanels::runOpenImagePanel(QWidget* parent) {
    QFileDialog dialog(parent, appText("APP_PANEL_OPEN_IMAGE_TITLE"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({appText("APP_PANEL_OPEN_IMAGE_FILTER"),
                           appText("APP_PANEL_ALL_FILES")});
    dialog.resize(820, 520);
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    // The check for an empty list protects the first() below, which needs at least one element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return toPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
}

// True only when the button labelled acceptLabel was clicked. Cancel is the default, so pressing
// Enter straight away declines, and so does closing the box with Escape.
bool QtPanels::askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) {
    QMessageBox box(QMessageBox::Question, appText("APP_NAME"), question, QMessageBox::NoButton, parent);
    QPushButton* accept = box.addButton(acceptLabel, QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    // Compares the button itself, because exec() returns no standard button value for one added
    // with a custom label.
    return box.clickedButton() == accept;
}

void QtPanels::presentError(QWidget* parent, const Error& error) {
    QMessageBox::critical(parent, appText("APP_NAME"), QString::fromStdString(QWErrorText(error)));
}

// Both parts must match, since an error code has a meaning only within its domain and another
// domain may use the same number.
bool isUserCancelledError(const Error& error) {
    return error.domain == NSCocoaErrorDomain && error.code == NSUserCancelledError;
}

}  // namespace hfs
