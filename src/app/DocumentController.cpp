/*
 * Opens sources and images in windows and tracks what is still alive. Sources are matched by a
 * normalised path, so a second opening raises the existing window. Windows and documents are held
 * by weak pointers: a document belongs to its window and its running job, and its destruction
 * lowers a count here. When that count is zero as a document or an image window ends,
 * lastDocumentEnded goes out.
 */
#include "app/DocumentController.h"

#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/ImageEditing.h"

namespace hfs {
namespace {

// Two spellings of one item ("a/./b", "a/b/") name one document.
std::filesystem::path documentKey(const std::filesystem::path& url) {
    // Relative paths are taken from the current directory. Links are not resolved, so a link and
    // its target count as two documents.
    std::filesystem::path key = std::filesystem::absolute(url).lexically_normal();
    if (key.has_parent_path() && key.filename().empty()) {
        key = key.parent_path();
    }
    return key;
}

void bringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

DocumentController::DocumentController(Panels& panels, QObject* parent) : QObject(parent), panels_(panels) {}

DocumentController::~DocumentController() {
    // Windows have no parent; the controller that made them takes them along.
    for (auto& entry : windows_) {
        delete entry.second.data();
    }
    for (auto& window : imageWindows_) {
        // Deleting the window emits destroyed, which would otherwise call windowEnded and send a
        // signal from a controller that is being torn down.
        if (window) disconnect(window.data(), nullptr, this, nullptr);
        delete window.data();
    }
}

void DocumentController::openDocumentWithContentsOfURL(const std::filesystem::path& url, bool display,
                                                       const Completion& completion) {
    std::filesystem::path key = documentKey(url);
    // The search goes by windows. A source whose window has closed while its job still runs gets a
    // new document, and startBuild refuses that one the same image until the job ends.
    if (DocumentWindow* existing = windowForURL(key)) {
        bringToFront(existing);
        completion(existing->document(), Error{});
        return;
    }
    std::shared_ptr<Document> document = Document::document(panels_, findChecker_);
    ++liveDocuments_;
    // Kept weakly, so this list does not prolong a document's life or delay destroyed.
    documents_.push_back(document);
    connect(document.get(), &QObject::destroyed, this, &DocumentController::documentEnded);
    // Must come before the window is made: its constructor reads the source path for its title and
    // may start a recount.
    document->openSource(key);
    if (display) {
        auto* window = new DocumentWindow(document, panels_, actions_,
                                          settingsSource_ ? settingsSource_(key) : BuildSettings{});
        if (extractor_) window->contentsView()->setExtractor(extractor_);
        windows_[key] = window;
        connect(window, &DocumentWindow::itemsDropped, this, &DocumentController::itemsDropped);
        bringToFront(window);
    }
    // Called before this method returns. Without a window, the document lives on only if the
    // completion keeps its pointer.
    completion(document, Error{});
}

ImageWindow* DocumentController::openImageWindow(const std::filesystem::path& image, const std::string& nameEncoding,
                                                 bool readOnly) {
    // One window per image: opening it again brings its window forward, unless
    // the user opened that one read-only and now asks to change the image.
    const QString key = QString::fromStdString(documentKey(image).string());
    for (const QPointer<ImageWindow>& open : imageWindows_) {
        // An editing request skips a window opened read-only by choice, so one image can then have
        // two windows; a read-only request accepts whichever comes first in the list.
        if (!open.isNull() && open->windowFilePath() == key && (readOnly || !open->editing()->isReadOnlyByChoice())) {
            bringToFront(open.data());
            return open.data();
        }
    }
    auto* window = new ImageWindow(documentKey(image), actions_, nameEncoding, readOnly);
    if (extractor_) window->contentsView()->setExtractor(extractor_);
    imageWindows_.emplace_back(window);
    connect(window, &QObject::destroyed, this, &DocumentController::windowEnded);
    bringToFront(window);
    return window;
}

DocumentWindow* DocumentController::windowForURL(const std::filesystem::path& url) const {
    auto it = windows_.find(documentKey(url));
    // A closed window leaves its entry in the map with a null pointer, which reads here as no
    // window.
    return it == windows_.end() ? nullptr : it->second.data();
}

size_t DocumentController::windowCount() const {
    size_t count = 0;
    for (const auto& entry : windows_) {
        if (!entry.second.isNull()) ++count;
    }
    for (const auto& window : imageWindows_) {
        if (!window.isNull()) ++count;
    }
    return count;
}

// Returns owning pointers, so the documents stay alive while the caller goes through them.
std::vector<std::shared_ptr<Document>> DocumentController::runningDocuments() const {
    std::vector<std::shared_ptr<Document>> running;
    for (const auto& weak : documents_) {
        if (std::shared_ptr<Document> document = weak.lock(); document && document->isRunning()) {
            running.push_back(document);
        }
    }
    return running;
}

void DocumentController::cancelAllAndCloseWindows() {
    // This also reaches jobs whose window is already gone, which the loop over windows would miss.
    for (const std::shared_ptr<Document>& document : runningDocuments()) {
        document->cancel();
    }
    for (auto& entry : windows_) {
        if (DocumentWindow* window = entry.second.data()) {
            // Set before close, since closeEvent would otherwise ask about edits or a running
            // build and could refuse.
            window->setClosesWithoutAsking(true);
            window->close();
        }
    }
    for (auto& window : imageWindows_) {
        if (!window.isNull()) window->close();
    }
}

void DocumentController::documentEnded() {
    if (liveDocuments_ > 0) --liveDocuments_;
    // The last owner is gone before a document is deleted, so its weak pointer has already expired
    // when destroyed arrives.
    std::erase_if(documents_, [](const std::weak_ptr<Document>& weak) { return weak.expired(); });
    if (liveDocuments_ == 0) {
        emit lastDocumentEnded();
    }
}

void DocumentController::windowEnded() {
    // Image windows are not part of liveDocuments_, so their end needs its own test. While a
    // document lives nothing is sent here; documentEnded sends it later.
    if (liveDocuments_ == 0) {
        emit lastDocumentEnded();
    }
}

}  // namespace hfs
