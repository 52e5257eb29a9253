#include "app/DocumentController.h"

#include "app/Document.h"
#include "app/DocumentWindow.h"

namespace hfs {
namespace {

// Two spellings of one item ("a/./b", "a/b/") name one document.
std::filesystem::path documentKey(const std::filesystem::path& url) {
    std::filesystem::path key = std::filesystem::absolute(url).lexically_normal();
    if (key.has_parent_path() && key.filename().empty()) {
        key = key.parent_path();
    }
    return key;
}

}  // namespace

DocumentController::DocumentController(Panels& panels, QObject* parent) : QObject(parent), panels_(panels) {}

DocumentController::~DocumentController() {
    // Windows have no parent; the controller that made them takes them along.
    for (auto& entry : windows_) {
        delete entry.second.data();
    }
}

void DocumentController::setActions(QAction* openAction, QAction* licensesAction, QAction* quitAction) {
    openAction_ = openAction;
    licensesAction_ = licensesAction;
    quitAction_ = quitAction;
}

void DocumentController::openDocumentWithContentsOfURL(const std::filesystem::path& url, bool display,
                                                       const Completion& completion) {
    std::filesystem::path key = documentKey(url);
    if (DocumentWindow* existing = windowForURL(key)) {
        existing->show();
        existing->raise();
        existing->activateWindow();
        completion(existing->document(), Error{});
        return;
    }
    std::shared_ptr<Document> document =
        Document::document(panels_, findChecker_, settingsSource_ ? settingsSource_() : BuildSettings{});
    ++liveDocuments_;
    connect(document.get(), &QObject::destroyed, this, &DocumentController::documentEnded);
    Error error;
    if (!document->readFromURL(key, QString(), &error)) {
        completion(nullptr, error);
        return;
    }
    if (display) {
        auto* window = new DocumentWindow(document, openAction_, licensesAction_, quitAction_, optionActions_);
        windows_[key] = window;
        window->show();
        window->raise();
        window->activateWindow();
    }
    completion(document, Error{});
}

DocumentWindow* DocumentController::windowForURL(const std::filesystem::path& url) const {
    auto it = windows_.find(documentKey(url));
    return it == windows_.end() ? nullptr : it->second.data();
}

size_t DocumentController::windowCount() const {
    size_t count = 0;
    for (const auto& entry : windows_) {
        if (!entry.second.isNull()) ++count;
    }
    return count;
}

void DocumentController::documentEnded() {
    if (liveDocuments_ > 0) --liveDocuments_;
    if (liveDocuments_ == 0) {
        emit lastDocumentEnded();
    }
}

}  // namespace hfs
