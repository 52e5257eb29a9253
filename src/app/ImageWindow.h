// A window on one disk image opened with "Open Image...": its contents, with
// the edits of ImageEditing in its menus, toolbar and the tree's context menu.
// It is read-only when the file is, when the user opened it so, or when
// another window of the app edits the same image. Closing it after changes
// checks the image first (unless turned off), and stays open when the check
// finds problems.
#pragma once

#include <QMainWindow>

#include <filesystem>
#include <string>

#include "app/DocumentWindow.h"

namespace hfs {

class ContentsView;
class ImageEditing;

class ImageWindow : public QMainWindow {
    Q_OBJECT
public:
    // The names are read in `nameEncoding` (Roman when it is no usable encoding).
    ImageWindow(const std::filesystem::path& image, const WindowActions& actions,
                const std::string& nameEncoding = "Roman", bool readOnly = false);
    ContentsView* contentsView() const { return contentsView_; }
    ImageEditing* editing() const { return editing_; }
    // False when the image could not be read (the window then says why).
    bool isReadable() const { return readable_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void makeMenus(const WindowActions& actions);
    void showTitle();

    std::filesystem::path image_;
    ContentsView* contentsView_ = nullptr;
    ImageEditing* editing_ = nullptr;
    bool readable_ = false;
};

}  // namespace hfs
