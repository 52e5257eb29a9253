// Keeps one document window per source item: opening an item that already
// has a window raises that window instead of starting a second build of it.
#pragma once

#include <QObject>
#include <QList>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "app/BuildJob.h"
#include "support/QWError.h"

class QAction;

namespace hfs {

class Document;
class DocumentWindow;
class Panels;

class DocumentController : public QObject {
    Q_OBJECT
public:
    DocumentController(Panels& panels, QObject* parent = nullptr);
    ~DocumentController() override;

    // The actions every document window shows in its menus.
    void setActions(QAction* openAction, QAction* licensesAction, QAction* quitAction);
    // The checkable actions of the Options menu of every document window.
    void setOptionActions(QList<QAction*> actions) { optionActions_ = std::move(actions); }
    // The checker documents run (empty: the default).
    void setCheckerFinder(CheckerFinder findChecker) { findChecker_ = std::move(findChecker); }
    // Where each new document takes its build settings from (empty: the defaults).
    void setBuildSettingsSource(std::function<BuildSettings()> source) { settingsSource_ = std::move(source); }

    // Opens `url` as a document and, when `display`, shows its window. The
    // completion gets the document, or null and the error (the cancel error
    // when the save panel was not confirmed).
    using Completion = std::function<void(const std::shared_ptr<Document>&, const Error&)>;
    void openDocumentWithContentsOfURL(const std::filesystem::path& url, bool display, const Completion& completion);

    DocumentWindow* windowForURL(const std::filesystem::path& url) const;
    size_t windowCount() const;
    // Documents still alive: a window open or a build or check running.
    size_t liveDocumentCount() const { return liveDocuments_; }

signals:
    // Nothing open and nothing running any more.
    void lastDocumentEnded();

private:
    void documentEnded();

    Panels& panels_;
    CheckerFinder findChecker_;
    std::function<BuildSettings()> settingsSource_;
    QList<QAction*> optionActions_;
    QAction* openAction_ = nullptr;
    QAction* licensesAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    std::map<std::filesystem::path, QPointer<DocumentWindow>> windows_;
    size_t liveDocuments_ = 0;
};

}  // namespace hfs
