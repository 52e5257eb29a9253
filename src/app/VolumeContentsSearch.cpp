// The filter's search of the whole image. The filter model sees only the
// folders read so far, and a user expects a filter to find an item wherever
// it is; so typing a filter also walks every folder of every HFS volume, on
// the pool, through the reading side (each folder's items from the catalog
// tree, as the tree lists them when opened; a visited set of folder IDs
// bounds the walk on a damaged catalog). The walk keeps each item's parent
// and the items of each folder it listed; the tree then gets the folders on
// the way to each match from that, without reading the image again on the
// main thread, and opens them. At most kShownMatches matches are put in the
// tree, every match is counted. A newer filter, another image or an edit's
// reload makes an older search's answer be dropped.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QThreadPool>
#include <QTreeView>

#include <deque>
#include <set>
#include <unordered_map>

#include "app/BuildJob.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// The catalog's parent ID of every volume's root folder.
constexpr uint32_t kRootParentID = 1;

bool matches(const ContentsEntry& entry, const QString& text, bool showsHidden) {
    if (!showsHidden && (entry.finderFlags & VolumeContentsModel::kIsInvisible) != 0) return false;
    return QString::fromStdString(entry.name).contains(text, Qt::CaseInsensitive);
}

// One volume walked: every folder below its root folder listed once.
struct VolumeWalk {
    std::unordered_map<uint32_t, uint32_t> parentOf;  // item ID -> its folder's ID
    std::map<uint32_t, std::vector<ContentsEntry>> folders;
    std::vector<uint32_t> found;
};

// Walks the volume breadth first from its root folder; false with the error
// when a folder cannot be listed, or when cancelled (no error then).
bool walkVolume(const std::shared_ptr<HFSPartition>& partition, const QString& text, bool showsHidden,
                const std::atomic<bool>* cancelFlag, VolumeWalk& walk, Error* error) {
    std::optional<std::vector<ContentsEntry>> roots = VolumeContentsModel::listFolderOf(partition, kRootParentID, error);
    if (!roots) return false;
    std::deque<uint32_t> pending;
    std::set<uint32_t> visited;
    for (const ContentsEntry& root : *roots)
        if (root.isFolder && visited.insert(root.cnid).second) pending.push_back(root.cnid);
    while (!pending.empty()) {
        if (cancelFlag != nullptr && cancelFlag->load()) return false;
        const uint32_t folder = pending.front();
        pending.pop_front();
        std::optional<std::vector<ContentsEntry>> items = VolumeContentsModel::listFolderOf(partition, folder, error);
        if (!items) return false;
        for (const ContentsEntry& item : *items) {
            if (!walk.parentOf.emplace(item.cnid, folder).second) continue;  // an ID seen already: a damaged catalog
            if (matches(item, text, showsHidden)) walk.found.push_back(item.cnid);
            if (item.isFolder && visited.insert(item.cnid).second) pending.push_back(item.cnid);
        }
        walk.folders.emplace(folder, std::move(*items));
    }
    return true;
}

// The IDs from the volume's root folder down to `item`.
std::vector<uint32_t> chainTo(const VolumeWalk& walk, uint32_t item) {
    std::vector<uint32_t> chain{item};
    for (auto it = walk.parentOf.find(item); it != walk.parentOf.end(); it = walk.parentOf.find(chain.back())) {
        chain.push_back(it->second);
        if (chain.size() > walk.parentOf.size() + 1) break;  // cannot happen: each ID has one parent, found once
    }
    return {chain.rbegin(), chain.rend()};
}

}  // namespace

ContentsSearchResult VolumeContentsModel::searchImage(const std::filesystem::path& url, const HFSNameEncoding& encoding,
                                                      const QString& text, bool showsHidden, size_t limit,
                                                      const std::atomic<bool>* cancelFlag) {
    ContentsSearchResult result;
    HFSNameEncodingScope names(encoding);
    Error error;
    std::shared_ptr<HFSDiskImage> image = HFSDiskImage::diskImageWithURL(url, &error);
    if (!image) {
        result.problem = QString::fromStdString(QWErrorText(error));
        return result;
    }
    for (size_t volume = 0; volume < image->partitions().size(); ++volume) {
        VolumeWalk walk;
        if (!walkVolume(image->partitions()[volume], text, showsHidden, cancelFlag, walk, &error)) {
            if (cancelFlag == nullptr || !cancelFlag->load()) result.problem = QString::fromStdString(QWErrorText(error));
            return result;
        }
        result.matches += walk.found.size();
        ContentsSearchResult::Volume found;
        found.volume = volume;
        std::set<uint32_t> onTheWay;
        for (uint32_t item : walk.found) {
            if (result.shown == limit) break;
            ++result.shown;
            found.chains.push_back(chainTo(walk, item));
            onTheWay.insert(found.chains.back().begin(), std::prev(found.chains.back().end()));
        }
        for (uint32_t folder : onTheWay)
            if (auto it = walk.folders.find(folder); it != walk.folders.end()) found.folders.emplace(folder, std::move(it->second));
        if (!found.chains.empty()) result.volumes.push_back(std::move(found));
    }
    return result;
}

QModelIndexList VolumeContentsModel::revealMatches(const ContentsSearchResult& result) {
    QModelIndexList shown;
    for (const ContentsSearchResult::Volume& volume : result.volumes) {
        Node* root = nullptr;
        for (const auto& candidate : volumes_)
            if (candidate->volume == volume.volume) root = candidate.get();
        if (root == nullptr) continue;
        for (const std::vector<uint32_t>& chain : volume.chains) {
            if (chain.empty() || chain.front() != root->entry.cnid) continue;
            Node* node = root;
            for (size_t step = 1; step < chain.size() && node != nullptr; ++step) {
                const QModelIndex at = createIndex(node->row, 0, node);
                if (!node->fetched) {
                    auto listed = volume.folders.find(node->entry.cnid);
                    if (listed == volume.folders.end()) fetchMore(at);  // not walked: read as the tree would
                    else adoptChildren(at, node, std::vector<ContentsEntry>(listed->second));
                }
                Node* next = nullptr;
                for (const auto& child : node->children)
                    if (child->entry.cnid == chain[step]) next = child.get();
                node = next;
            }
            if (node != nullptr && node != root) shown << createIndex(node->row, 0, node);
        }
    }
    return shown;
}

void ContentsView::stopSearch() {
    if (searchCancel_) searchCancel_->store(true);
    searchCancel_.reset();
    ++searchSerial_;
    filterStatus_->clear();
    filterStatus_->setToolTip(QString());
}

void ContentsView::startSearch() {
    stopSearch();
    const uint64_t serial = searchSerial_;
    const QString text = filterEdit_->text().trimmed();
    // An MFS volume is read whole when it opens: the filter sees every file.
    if (text.isEmpty() || imageURL_.empty() || model_->rowCount() == 0 || model_->isMFS()) return;
    filterStatus_->setText(appText("APP_FILTER_SEARCHING"));
    searchCancel_ = std::make_shared<std::atomic<bool>>(false);
    QPointer<ContentsView> self(this);
    QThreadPool::globalInstance()->start([self, serial, url = imageURL_, encoding = model_->nameEncoding(), text,
                                          showsHidden = hiddenBox_->isChecked(), cancel = searchCancel_] {
        ContentsSearchResult result = VolumeContentsModel::searchImage(url, encoding, text, showsHidden, kShownMatches, cancel.get());
        if (cancel->load()) return;
        QMetaObject::invokeMethod(qApp, [self, serial, result = std::move(result)] {
            if (self) self->searchFinished(serial, result);
        }, Qt::QueuedConnection);
    });
}

void ContentsView::searchFinished(uint64_t serial, const ContentsSearchResult& result) {
    if (serial != searchSerial_) return;
    searchCancel_.reset();
    const QModelIndexList shown = model_->revealMatches(result);
    // The folders above each match open, so that the match is in sight.
    for (const QModelIndex& match : shown)
        for (QModelIndex folder = filter_->mapFromSource(match).parent(); folder.isValid(); folder = folder.parent())
            if (!tree_->isExpanded(folder)) tree_->expand(folder);
    const QString count = countText(result.matches, "match", "matches");
    if (!result.problem.isEmpty()) filterStatus_->setText(appText("APP_FILTER_UNREADABLE %@", result.problem.toStdString()));
    else if (result.shown < result.matches)
        filterStatus_->setText(appText("APP_FILTER_SOME_MATCHES %@ %@", count.toStdString(), result.shown));
    else filterStatus_->setText(appText("APP_FILTER_MATCHES %@", count.toStdString()));
    filterStatus_->setToolTip(filterStatus_->text());
    emit searchEnded();
}

}  // namespace hfs
