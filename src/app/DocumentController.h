// Keeps one document window per source item (opening an item that already
// has a window raises that window; Build Again there re-reads the source)
// and the windows of the images opened to look into.
#pragma once

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/BuildJob.h"
#include "app/DocumentWindow.h"
#include "app/ImageWindow.h"
#include "app/VolumeContents.h"
#include "support/QWError.h"

namespace hfs {

class Document;
class ImageWindow;
class Panels;

class DocumentController : public QObject {
    Q_OBJECT
public:
    DocumentController(Panels& panels, QObject* parent = nullptr);
    ~DocumentController() override;

    // The actions every window shows in its menus.
    void setActions(const WindowActions& actions) { actions_ = actions; }
    // The checker documents run (empty: the default).
    void setCheckerFinder(CheckerFinder findChecker) { findChecker_ = std::move(findChecker); }
    // How the contents views of new windows extract items; empty (for now:
    // the library has no extract API yet) hides their Extract... item.
    void setExtractor(ContentsView::Extractor extractor) { extractor_ = std::move(extractor); }
    // Where each new window takes its first choices from, given its source (empty: the defaults).
    void setBuildSettingsSource(std::function<BuildSettings(const std::filesystem::path&)> source) {
        settingsSource_ = std::move(source);
    }

    // Opens `url` as a document and, when `display`, shows its window. The
    // completion gets the document, or null and the error.
    using Completion = std::function<void(const std::shared_ptr<Document>&, const Error&)>;
    void openDocumentWithContentsOfURL(const std::filesystem::path& url, bool display, const Completion& completion);
    // Shows what is on the image in a window of its own, its names read in
    // `nameEncoding` (HFSNameEncoding's names; the user may pick another there).
    ImageWindow* openImageWindow(const std::filesystem::path& image, const std::string& nameEncoding = "Roman",
                                 bool readOnly = false);

    DocumentWindow* windowForURL(const std::filesystem::path& url) const;
    // Document and image windows open.
    size_t windowCount() const;
    // Documents still alive: a window open or a build or check running.
    size_t liveDocumentCount() const { return liveDocuments_; }
    // Documents whose build or check is running now.
    std::vector<std::shared_ptr<Document>> runningDocuments() const;
    // Asks every running build and check to stop, then closes every window
    // without asking.
    void cancelAllAndCloseWindows();

signals:
    // Nothing open and nothing running any more.
    void lastDocumentEnded();
    // Items dropped on a window, to be opened.
    void itemsDropped(const std::vector<std::filesystem::path>& items);

private:
    void documentEnded();
    void windowEnded();

    Panels& panels_;
    CheckerFinder findChecker_;
    std::function<BuildSettings(const std::filesystem::path&)> settingsSource_;
    WindowActions actions_;
    ContentsView::Extractor extractor_;
    std::map<std::filesystem::path, QPointer<DocumentWindow>> windows_;
    std::vector<QPointer<ImageWindow>> imageWindows_;
    // Documents whose window is gone but whose job still runs.
    std::vector<std::weak_ptr<Document>> documents_;
    size_t liveDocuments_ = 0;
};

}  // namespace hfs
