/*
 * Asks the user's questions with modal Qt dialogs and turns each reply into a plain value. Each
 * call blocks until the dialog closes. Backing out gives the answer that does nothing: no value,
 * false, or the Stop that a new ClashAnswer starts with.
 */
#include "app/EditPanels.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/GetInfoDialog.h"
#include "app/ResizeDialog.h"

namespace hfs {

std::optional<QString> QtEditPanels::askName(QWidget* parent, const QString& title, const QString& prompt,
                                             const QString& initial) {
    bool ok = false;
    QString name = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, initial, &ok);
    // An empty name counts as a cancel, so callers never get one.
    if (!ok || name.isEmpty()) return std::nullopt;
    return name;
}

ClashAnswer QtEditPanels::askClash(QWidget* parent, const QString& question, int others) {
    QMessageBox box(QMessageBox::Question, QObject::tr("Name Taken"), question, QMessageBox::NoButton, parent);
    QPushButton* replace = box.addButton(QObject::tr("&Replace"), QMessageBox::DestructiveRole);
    QPushButton* keepBoth = box.addButton(QObject::tr("&Keep Both"), QMessageBox::AcceptRole);
    QPushButton* skip = box.addButton(QObject::tr("&Skip"), QMessageBox::RejectRole);
    box.addButton(QMessageBox::Cancel);
    // Return keeps both items, so a hasty key press replaces nothing.
    box.setDefaultButton(keepBoth);
    QCheckBox* all = nullptr;
    // Offered only when more items wait. The box takes ownership of the check box, which is read
    // below while the box still lives.
    if (others > 0) {
        all = new QCheckBox(QObject::tr("Do the same for the other %1 items").arg(others));
        box.setCheckBox(all);
    }
    box.exec();
    ClashAnswer answer;
    answer.applyToAll = all != nullptr && all->isChecked();
    if (box.clickedButton() == replace) answer.choice = ClashChoice::Replace;
    else if (box.clickedButton() == keepBoth) answer.choice = ClashChoice::KeepBoth;
    else if (box.clickedButton() == skip) answer.choice = ClashChoice::Skip;
    // Cancel or Escape matches none of the three buttons, so the choice is still Stop.
    return answer;
}

bool QtEditPanels::askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) {
    QMessageBox box(QMessageBox::Question, QObject::tr("folder2hfs"), question, QMessageBox::NoButton, parent);
    QPushButton* accept = box.addButton(acceptLabel, QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(accept);
    box.exec();
    return box.clickedButton() == accept;
}

// Defined on the base class and not pure, so an implementation that does not override it shows the
// real dialog.
bool EditPanels::runResize(ResizeDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

bool QtEditPanels::runGetInfo(GetInfoDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

void QtEditPanels::presentNote(QWidget* parent, const QString& note) {
    QMessageBox::information(parent, QObject::tr("folder2hfs"), note);
}

std::optional<std::filesystem::path> QtEditPanels::askFolder(QWidget* parent, const QString& title) {
    const QString folder = QFileDialog::getExistingDirectory(parent, title, QDir::homePath());
    // The dialog gives an empty string when cancelled.
    if (folder.isEmpty()) return std::nullopt;
    return std::filesystem::path(folder.toStdString());
}

}  // namespace hfs
