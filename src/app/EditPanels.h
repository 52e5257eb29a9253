// The questions an image window asks while it edits: a name, what to do
// with an item whose name is taken, a yes/no question, Get Info, a note. They
// sit behind one small interface so that tests answer them in place of a user.
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

class QWidget;

namespace hfs {

class GetInfoDialog;
class ResizeDialog;

enum class ClashChoice { Replace, KeepBoth, Skip, Stop };

struct ClashAnswer {
    ClashChoice choice = ClashChoice::Stop;
    bool applyToAll = false;  // the same for every later clash of this add
};

class EditPanels {
public:
    virtual ~EditPanels() = default;
    // A name typed by the user; nothing when they cancel.
    virtual std::optional<QString> askName(QWidget* parent, const QString& title, const QString& prompt,
                                           const QString& initial) = 0;
    // `name` is taken in the folder; `others` more items of this add wait.
    virtual ClashAnswer askClash(QWidget* parent, const QString& question, int others) = 0;
    // A yes/no question; true when the user takes `acceptLabel`.
    virtual bool askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) = 0;
    // Runs the dialog; true when the user applies it.
    virtual bool runGetInfo(GetInfoDialog& dialog) = 0;
    // A note the user acknowledges.
    virtual void presentNote(QWidget* parent, const QString& note) = 0;
    // A folder to extract into; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> askFolder(QWidget* parent, const QString& title) = 0;
    // Runs the Resize... dialog; true when the user resizes.
    virtual bool runResize(ResizeDialog& dialog);
};

// Qt's input dialog and message boxes.
class QtEditPanels : public EditPanels {
public:
    std::optional<QString> askName(QWidget* parent, const QString& title, const QString& prompt,
                                   const QString& initial) override;
    ClashAnswer askClash(QWidget* parent, const QString& question, int others) override;
    bool askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) override;
    bool runGetInfo(GetInfoDialog& dialog) override;
    void presentNote(QWidget* parent, const QString& note) override;
    std::optional<std::filesystem::path> askFolder(QWidget* parent, const QString& title) override;
};

}  // namespace hfs
