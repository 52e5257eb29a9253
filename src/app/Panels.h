// The modal panels the app shows: the open panel, the save panel and the
// error presentation. They sit behind one small interface so that tests can
// choose the paths a user would pick.
#pragma once

#include <QFileDialog>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

#include "support/QWError.h"

class QWidget;

namespace hfs {

class Panels {
public:
    virtual ~Panels() = default;
    // The items picked (files or folders); empty when the user cancels.
    virtual std::vector<std::filesystem::path> runOpenPanel(QWidget* parent) = 0;
    // The image's path; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> runSavePanel(QWidget* parent, const QString& presetName,
                                                              const std::filesystem::path& directory) = 0;
    // The disk image to look into; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> runOpenImagePanel(QWidget* parent) = 0;
    virtual void presentError(QWidget* parent, const Error& error) = 0;
    // The folder to extract into; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> runFolderPanel(QWidget* parent, const QString& title) = 0;
    // A note the user acknowledges (an extraction's outcome).
    virtual void presentMessage(QWidget* parent, const QString& message) = 0;
    // A yes/no question; true when the user takes `acceptLabel`.
    virtual bool askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) = 0;
};

// The panels of Qt's own file dialog and message box.
class QtPanels : public Panels {
public:
    std::vector<std::filesystem::path> runOpenPanel(QWidget* parent) override;
    std::optional<std::filesystem::path> runSavePanel(QWidget* parent, const QString& presetName,
                                                      const std::filesystem::path& directory) override;
    std::optional<std::filesystem::path> runOpenImagePanel(QWidget* parent) override;
    void presentError(QWidget* parent, const Error& error) override;
    std::optional<std::filesystem::path> runFolderPanel(QWidget* parent, const QString& title) override;
    void presentMessage(QWidget* parent, const QString& message) override;
    bool askQuestion(QWidget* parent, const QString& question, const QString& acceptLabel) override;
};

// An open dialog that takes files and folders alike. Qt's file modes choose
// one or the other (a folder picked in file mode is entered, not chosen), so
// this dialog takes whatever is selected when the user confirms. It is always
// Qt's own dialog: no native dialog offers both.
class SourceFileDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit SourceFileDialog(QWidget* parent = nullptr);
    std::vector<std::filesystem::path> chosenItems() const { return chosen_; }

public slots:
    void accept() override;

private:
    std::vector<std::filesystem::path> chosen_;
};

// True for the cancel error, which the platform's presentation shows nothing for.
bool isUserCancelledError(const Error& error);

}  // namespace hfs
