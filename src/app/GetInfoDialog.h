// Get Info of one item of a volume: its name, kind, type and creator, the
// Finder flags the user sets (FInfo.fdFlags / DInfo.frFlags), its label
// (bits 1-3 of those flags), its dates and fork sizes. The dialog only edits
// values; what differs from the item becomes an HFSEditInfo (and a new name)
// for the editor, and Apply stays off while a field cannot go on the volume.
#pragma once

#include <QDateTime>
#include <QDialog>

#include <optional>

#include "app/VolumeContents.h"
#include "edit/HFSVolumeEditor.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace hfs {

// The four Mac OS Roman bytes of `text` as a code; nothing unless it is
// exactly four characters that Mac OS Roman has.
std::optional<uint32_t> macRomanCode(const QString& text);

class GetInfoDialog : public QDialog {
    Q_OBJECT
public:
    GetInfoDialog(const ContentsEntry& entry, bool readOnly, QWidget* parent = nullptr);

    QLineEdit* nameEdit() const { return nameEdit_; }
    QLineEdit* typeEdit() const { return typeEdit_; }
    QLineEdit* creatorEdit() const { return creatorEdit_; }
    QCheckBox* flagBox(uint16_t flag) const;
    QCheckBox* lockedBox() const { return lockedBox_; }
    QComboBox* labelBox() const { return labelBox_; }
    QDateTimeEdit* createdEdit() const { return createdEdit_; }
    QDateTimeEdit* modifiedEdit() const { return modifiedEdit_; }
    QPushButton* applyButton() const { return applyButton_; }
    QLabel* problemLabel() const { return problemLabel_; }

    // The new name, when it was changed.
    std::optional<QString> changedName() const;
    // What differs from the item; nothing when a field is not valid
    // (`problem` says which).
    std::optional<HFSEditInfo> changedInfo(QString* problem = nullptr) const;
    bool hasChanges() const;

private:
    void validate();

    ContentsEntry entry_;
    // The dates as the fields first held them (an item without a date shows the earliest).
    QDateTime shownCreated_, shownModified_;
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* typeEdit_ = nullptr;
    QLineEdit* creatorEdit_ = nullptr;
    std::vector<std::pair<uint16_t, QCheckBox*>> flagBoxes_;
    QCheckBox* lockedBox_ = nullptr;
    QComboBox* labelBox_ = nullptr;
    QDateTimeEdit* createdEdit_ = nullptr;
    QDateTimeEdit* modifiedEdit_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QPushButton* applyButton_ = nullptr;
};

}  // namespace hfs
