// The app's offer to repair an opened image that fails our checker: a
// "Repair..." button beside the contents view's summary, and the dialog it
// opens, which shows the dry run's list of changes (or what the repair will
// not mend) before anything is written.
//
// offerButton() makes the button, hidden, in the contents view; the image
// window's check shows it through updateOffer() when the image fails, and the
// view hides it whenever it shows an image anew. Pressing it runs the dry run
// (repair/HFSImageRepair.h) and opens the dialog with its list. The
// repair itself runs as `folder2hfs check --repair` does: one transaction, the
// undo file kept until the image passes the check a plain check uses.
#pragma once

#include <QDialog>

#include <filesystem>
#include <functional>

#include "repair/HFSImageRepair.h"

class QDialogButtonBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace hfs {

class RepairDialog : public QDialog {
    Q_OBJECT
public:
    // `report` is the dry run of `image`.
    RepairDialog(const std::filesystem::path& image, HFSRepairReport report, QWidget* parent = nullptr);

    // The hidden "Repair..." button for `view`; `reload` shows the image again after a repair.
    static QWidget* offerButton(QWidget* view, std::function<void()> reload);
    // Offers the repair of `image`, which has just failed our checker
    // (nothing: hides the offer).
    static void updateOffer(QWidget* view, const std::filesystem::path& image);

    // The dialog's text: the dry run's list, or, after repair(), its outcome.
    QString text() const;
    bool repaired() const { return repaired_; }

public slots:
    // Writes the repair and checks the image again.
    void repair();

private:
    std::filesystem::path image_;
    HFSRepairReport report_;
    bool repaired_ = false;
    QLabel* intro_ = nullptr;
    QPlainTextEdit* list_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QPushButton* repairButton_ = nullptr;
};

}  // namespace hfs
