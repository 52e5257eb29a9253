/*
 * Turns one item's catalog facts into editable fields and, on request, turns the fields back into
 * the differences from that item. The constructor fills the widgets from a ContentsEntry copy,
 * which later serves as the baseline for changedName and changedInfo. validate runs changedInfo
 * after each text change to decide whether Apply is enabled and which problem is shown. Nothing is
 * written here: the caller reads the two results after the dialog closes. Type and creator codes
 * pass through codeText on the way in and macRomanCode on the way out, and both must use the same
 * byte order.
 */
#include "app/GetInfoDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/BuildJob.h"
#include "support/QWFileInfo.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Bit 0 of a file record's flags (filFlags): the file is locked.
struct FlagItem {
    // The constructor tests this bit in the item's finderFlags, and changedInfo reports it in
    // flagsOn or flagsOff when its box was toggled.
    uint16_t flag;
    const char* label;
};
// The order here is the order of the boxes in the grid. A new entry needs no other code, since the
// constructor and changedInfo both loop over the bits.
const FlagItem kFlagItems[] = {{kHFSFinderIsInvisible, "&Invisible"},
                               {kHFSFinderHasBundle, "Has &bundle"},
                               {kHFSFinderIsStationery, "&Stationery pad"},
                               {kHFSFinderNameLocked, "Name loc&ked"},
                               {kHFSFinderHasCustomIcon, "C&ustom icon"}};

// The Finder's label names of System 7, by label number.
const char* const kLabelNames[] = {"None", "Essential", "Hot", "In Progress", "Cool", "Personal", "Project 1", "Project 2"};

// No date gives an invalid QDateTime, so the date field falls back to a value of its own. The
// constructor therefore remembers what the field showed. Fractions of a second are rounded away.
QDateTime dateTimeOf(const std::optional<HostDate>& date) {
    if (!date) return {};
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::llround(*date + kHostDateUnixOffset)));
}

HostDate hostDateOf(const QDateTime& time) { return static_cast<double>(time.toSecsSinceEpoch()) - kHostDateUnixOffset; }

// The highest byte comes first: 0x54455854 gives the bytes 54 45 58 54, "TEXT". Zero gives an
// empty text instead of four NUL characters, and changedInfo maps an empty field back to zero.
QString codeText(uint32_t code) {
    if (code == 0) return QString();
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((code >> shift) & 0xFF);
    return decodeMacRoman(bytes);
}

}  // namespace

// The inverse of codeText for codes without control bytes: "TEXT" builds up as 0x54, 0x5445,
// 0x544558, 0x54455854.
std::optional<uint32_t> macRomanCode(const QString& text) {
    // Mac OS Roman gives every byte one character: the code of a character is
    // the byte that decodes to it.
    static const QString kRoman = [] {
        QByteArray all(256, '\0');
        for (int byte = 0; byte < 256; ++byte) all[byte] = static_cast<char>(byte);
        return decodeMacRoman(all);
    }();
    // Counting in UCS-4 makes a character outside the basic plane one character, not two
    // surrogates. It is then refused below, because no Mac OS Roman byte decodes to it.
    const QList<uint> characters = text.toUcs4();
    if (characters.size() != 4 || kRoman.size() != 256) return std::nullopt;
    uint32_t code = 0;
    for (uint character : characters) {
        const int byte = character < 0x10000 ? kRoman.indexOf(QChar(static_cast<char16_t>(character))) : -1;
        // indexOf gives -1 for a character Mac OS Roman lacks, so this one test refuses those as
        // well as the control bytes.
        if (byte < 0x20) return std::nullopt;  // control bytes are no code a user types
        code = code << 8 | static_cast<uint32_t>(byte);
    }
    return code;
}

GetInfoDialog::GetInfoDialog(const ContentsEntry& entry, bool readOnly, QWidget* parent)
    : QDialog(parent), entry_(entry) {
    setWindowTitle(tr("%1 Info").arg(QString::fromStdString(entry.name)));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    nameEdit_ = new QLineEdit(QString::fromStdString(entry.name), this);
    nameEdit_->setMaxLength(entry.isVolume ? 27 : 31);
    form->addRow(tr("&Name:"), nameEdit_);
    // The volume test comes first, so an entry that is both volume and folder reads as a volume.
    // 0x4150504C is the type code "APPL".
    const QString kind = entry.isVolume ? tr("Volume") : entry.isFolder ? tr("Folder")
                         : entry.typeCode == 0x4150504C ? tr("Application") : tr("File");
    form->addRow(tr("Kind:"), new QLabel(kind, this));
    typeEdit_ = new QLineEdit(codeText(entry.typeCode), this);
    creatorEdit_ = new QLineEdit(codeText(entry.creatorCode), this);
    for (QLineEdit* code : {typeEdit_, creatorEdit_}) {
        code->setMaxLength(4);
        code->setEnabled(!entry.isFolder);
        code->setToolTip(tr("Four characters of Mac OS Roman, such as TEXT or ttxt"));
    }
    form->addRow(tr("&Type:"), typeEdit_);
    form->addRow(tr("&Creator:"), creatorEdit_);

    auto* flags = new QGridLayout;
    lockedBox_ = new QCheckBox(tr("&Locked"), this);
    lockedBox_->setChecked(entry.isLocked);
    lockedBox_->setEnabled(!entry.isFolder);
    flags->addWidget(lockedBox_, 0, 0);
    // Cell 0 is taken by the Locked box. Two boxes go in a row, so cell 1 lands in row 0, column 1
    // and cell 5 in row 2, column 1.
    int cell = 1;
    for (const FlagItem& item : kFlagItems) {
        auto* box = new QCheckBox(tr(item.label), this);
        box->setChecked((entry.finderFlags & item.flag) != 0);
        // The root folder's name cannot be locked (EDIT_ROOT_NAME_LOCKED).
        if (entry.isVolume && item.flag == kHFSFinderNameLocked) box->setEnabled(false);
        flagBoxes_.emplace_back(item.flag, box);
        flags->addWidget(box, cell / 2, cell % 2);
        ++cell;
    }
    form->addRow(tr("Flags:"), flags);
    labelBox_ = new QComboBox(this);
    for (int label = 0; label < 8; ++label) labelBox_->addItem(tr(kLabelNames[label]), label);
    // The label number sits in bits 1-3, hence the shift: flags of 0x0006 give index 3, "In
    // Progress".
    labelBox_->setCurrentIndex((entry.finderFlags & kHFSFinderLabelMask) >> 1);
    form->addRow(tr("Lab&el:"), labelBox_);
    createdEdit_ = new QDateTimeEdit(dateTimeOf(entry.creationDate), this);
    modifiedEdit_ = new QDateTimeEdit(dateTimeOf(entry.modificationDate), this);
    for (QDateTimeEdit* edit : {createdEdit_, modifiedEdit_}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // HFS dates are seconds from 1904 in 32 bits.
        edit->setDateTimeRange(QDateTime(QDate(1904, 1, 1), QTime(0, 0)), QDateTime(QDate(2040, 2, 6), QTime(6, 28)));
    }
    // Read back after the range is set, because the range may move a value. changedInfo compares
    // against these, so a date the user leaves alone does not count as changed.
    shownCreated_ = createdEdit_->dateTime();
    shownModified_ = modifiedEdit_->dateTime();
    form->addRow(tr("C&reated:"), createdEdit_);
    form->addRow(tr("&Modified:"), modifiedEdit_);
    if (!entry.isFolder) {
        form->addRow(tr("Data fork:"), new QLabel(tr("%1 (%2 bytes)").arg(byteCountText(entry.dataSize)).arg(entry.dataSize), this));
        form->addRow(tr("Resource fork:"), new QLabel(tr("%1 (%2 bytes)").arg(byteCountText(entry.rsrcSize)).arg(entry.rsrcSize), this));
    } else {
        form->addRow(tr("Holds:"), new QLabel(countText(entry.itemCount, "item", "items"), this));
    }
    layout->addLayout(form);
    problemLabel_ = new QLabel(this);
    problemLabel_->setWordWrap(true);
    layout->addWidget(problemLabel_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    applyButton_ = buttons_->addButton(tr("&Apply"), QDialogButtonBox::AcceptRole);
    applyButton_->setDefault(true);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
    // Only the name and the two codes can make changedInfo fail, so the boxes, label and dates
    // need no connection to validate.
    for (QLineEdit* edit : {nameEdit_, typeEdit_, creatorEdit_}) connect(edit, &QLineEdit::textChanged, this, &GetInfoDialog::validate);
    if (readOnly) {
        // Labels stay enabled to remain readable, and the button box stays enabled so that Cancel
        // still closes the dialog.
        for (QWidget* widget : findChildren<QWidget*>())
            if (widget != buttons_ && !buttons_->isAncestorOf(widget) && !qobject_cast<QLabel*>(widget)) widget->setEnabled(false);
        applyButton_->hide();
    }
    validate();
}

// Matches a whole flag value, not a mask. A bit without a box, such as a label bit, gives nullptr.
QCheckBox* GetInfoDialog::flagBox(uint16_t flag) const {
    for (const auto& [bit, box] : flagBoxes_)
        if (bit == flag) return box;
    return nullptr;
}

std::optional<QString> GetInfoDialog::changedName() const {
    const QString name = nameEdit_->text();
    if (name == QString::fromStdString(entry_.name)) return std::nullopt;
    return name;
}

// Starts from an empty HFSEditInfo and fills in only what differs. The first field that fails ends
// the work, so one problem is reported at a time.
std::optional<HFSEditInfo> GetInfoDialog::changedInfo(QString* problem) const {
    HFSEditInfo info;
    auto fail = [&](const std::string& text) -> std::optional<HFSEditInfo> {
        if (problem) *problem = QString::fromStdString(text);
        return std::nullopt;
    };
    if (nameEdit_->text().isEmpty() || nameEdit_->text().size() > nameEdit_->maxLength())
        return fail(QWLocalizedText("APP_INFO_BAD_NAME %@", nameEdit_->text().toStdString()));
    if (!entry_.isFolder) {
        for (auto [edit, slot, original] : {std::tuple{typeEdit_, &info.typeCode, entry_.typeCode},
                                            std::tuple{creatorEdit_, &info.creatorCode, entry_.creatorCode}}) {
            // Comparing texts keeps an untouched field away from macRomanCode, which would refuse
            // an existing code that holds control bytes and so block edits of the other fields.
            if (edit->text() == codeText(original)) continue;
            // An empty field is no code (zero), as a blank shows it.
            std::optional<uint32_t> code = edit->text().isEmpty() ? std::optional<uint32_t>(0) : macRomanCode(edit->text());
            if (!code) return fail(QWLocalizedText("APP_INFO_BAD_CODE %@", edit->text().toStdString()));
            *slot = *code;
        }
        if (lockedBox_->isChecked() != entry_.isLocked) info.locked = lockedBox_->isChecked();
    }
    // Only toggled bits are collected, so finderFlags bits that have no box here are never
    // reported as changed.
    for (const auto& [flag, box] : flagBoxes_) {
        if (box->isChecked() == ((entry_.finderFlags & flag) != 0)) continue;
        (box->isChecked() ? info.flagsOn : info.flagsOff) |= flag;
    }
    const auto label = static_cast<uint8_t>(labelBox_->currentData().toInt());
    if (label != ((entry_.finderFlags & kHFSFinderLabelMask) >> 1)) info.label = label;
    if (createdEdit_->dateTime() != shownCreated_) info.created = hostDateOf(createdEdit_->dateTime());
    if (modifiedEdit_->dateTime() != shownModified_) info.modified = hostDateOf(modifiedEdit_->dateTime());
    if (problem) problem->clear();
    return info;
}

// An invalid field leaves no info, so a mistyped code alone does not count as a change, while a
// changed name counts even then.
bool GetInfoDialog::hasChanges() const {
    std::optional<HFSEditInfo> info = changedInfo();
    return changedName() || (info && (info->typeCode || info->creatorCode || info->flagsOn || info->flagsOff ||
                                      info->locked || info->label || info->created || info->modified));
}

// Runs once at the end of the constructor and then on each text change. It needs problemLabel_ and
// applyButton_ to exist.
void GetInfoDialog::validate() {
    QString problem;
    const bool valid = changedInfo(&problem).has_value();
    problemLabel_->setText(problem);
    problemLabel_->setVisible(!problem.isEmpty());
    applyButton_->setEnabled(valid);
}

}  // namespace hfs
