// The window of one document: where the image goes, a progress bar while the
// build runs, and the log. The window is deleted when it is closed; the
// document lives on until its build ends.
#pragma once

#include <QList>
#include <QMainWindow>

#include <memory>

class QAction;
class QLabel;
class QPlainTextEdit;
class QProgressBar;

namespace hfs {

class Document;

class DocumentWindow : public QMainWindow {
    Q_OBJECT
public:
    // `openAction`, `licensesAction`, `quitAction` and the `optionActions`
    // belong to the application; every window shows them in its menus.
    DocumentWindow(std::shared_ptr<Document> document, QAction* openAction, QAction* licensesAction,
                   QAction* quitAction, const QList<QAction*>& optionActions = {});
    ~DocumentWindow() override;

    const std::shared_ptr<Document>& document() const { return document_; }
    QPlainTextEdit* logView() const { return logView_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* statusLabel() const { return statusLabel_; }

private:
    void buildMenus(QAction* openAction, QAction* licensesAction, QAction* quitAction,
                    const QList<QAction*>& optionActions);
    void appendToLogView(const QString& text);
    void showProgress();
    void showStage();
    void showFinished(const QString& verdict, const QString& status);

    std::shared_ptr<Document> document_;
    QLabel* pathsLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
};

}  // namespace hfs
