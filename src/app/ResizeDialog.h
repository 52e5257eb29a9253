// File > Resize... of an image window: the image's new length, or the free
// space its volume is to keep (generator/HFSVolumeResize.h). A DiskCopy 4.2
// image is a floppy, so it offers the four floppy sizes only; the other kinds
// take a size typed as the build's custom size is ("20M"). The dialog only
// asks: the window runs the resize and says what came of it.
#pragma once

#include <QDialog>

#include <cstdint>
#include <optional>
#include <string>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace hfs {

// What the user asked for: exactly one of the two is set.
struct ResizeChoice {
    uint64_t size = 0;       // the image's new length in bytes
    uint64_t freeBytes = 0;  // free space the volume keeps at least
    std::string partition;   // of several volumes, the number of the map entry of the one resized
};

class ResizeDialog : public QDialog {
    Q_OBJECT
public:
    // `imageName` as the window names it; `currentBytes` the image's length,
    // `freeBytes` what its volume keeps free now.
    ResizeDialog(const QString& imageName, uint64_t currentBytes, uint64_t freeBytes, bool isDiskCopy,
                 QWidget* parent = nullptr);

    QRadioButton* sizeButton() const { return sizeButton_; }
    QRadioButton* freeButton() const { return freeButton_; }
    QLineEdit* sizeEdit() const { return sizeEdit_; }
    QLineEdit* freeEdit() const { return freeEdit_; }
    QComboBox* floppyBox() const { return floppyBox_; }
    QLabel* problemLabel() const { return problem_; }

    // The choice as typed; nothing (the problem said in the dialog) when a
    // size cannot be read.
    std::optional<ResizeChoice> choice() const;

public slots:
    void accept() override;

private:
    void updateFields();

    bool isDiskCopy_ = false;
    QRadioButton* sizeButton_ = nullptr;
    QRadioButton* freeButton_ = nullptr;
    QLineEdit* sizeEdit_ = nullptr;
    QLineEdit* freeEdit_ = nullptr;
    QComboBox* floppyBox_ = nullptr;
    QLabel* problem_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace hfs
