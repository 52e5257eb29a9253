// The contents model's side for editing and finding rows again: names from
// the volume down, drags in and out, renames in place; the filter of the
// view; the view's reload that keeps what was open.
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>
#include <QTreeView>

#include <algorithm>
#include <functional>

#include "app/DocumentWindow.h"
#include "app/VolumeContents.h"

namespace hfs {
namespace {

// The drag's data. Its text/uri-list are the files of a background
// extraction that started with the drag: nothing until all are written, so
// that a file manager never copies a file half made. A move within the tree
// reads only the token and never waits for them.
class ContentsDragData : public QMimeData {
public:
    // A null `files` means the drag can only be dropped back into the tree: formats() then offers
    // no text/uri-list.
    explicit ContentsDragData(std::shared_ptr<DragOutFiles> files) : files_(std::move(files)) {}
    QStringList formats() const override {
        QStringList formats = QMimeData::formats();
        if (files_) formats << QStringLiteral("text/uri-list");
        return formats;
    }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    // Runs when a target asks for the data, not when the drag starts, so the answer depends on how
    // far the extraction is. Before `ready` it calls askedEarly and gives an empty list;
    // afterwards it gives one URL per file. Every other type, such as the token set in mimeData(),
    // comes from the base class.
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (type != QLatin1String("text/uri-list") || !files_) return QMimeData::retrieveData(type, preferred);
        QVariantList list;
        if (!files_->ready) {
            if (files_->askedEarly) files_->askedEarly();
            return list;
        }
        for (const QUrl& url : files_->urls) list << url;
        return list;
    }

private:
    std::shared_ptr<DragOutFiles> files_;
};

}  // namespace

// Climbs the parent links, prepending each name, and stops at the node without a parent, so the
// volume's own name is left out. File "b" in folder "A" gives {"A", "b"}; a volume row or an
// invalid index gives an empty list.
QStringList VolumeContentsModel::namesBelowVolume(const QModelIndex& index) const {
    QStringList names;
    for (Node* node = nodeAt(index); node != nullptr && node->parent != nullptr; node = node->parent)
        names.prepend(QString::fromStdString(node->entry.name));
    return names;
}

// The result is in column 0 whatever column was passed, so two results compare equal exactly when
// the items share a volume. dropMimeData() relies on that.
QModelIndex VolumeContentsModel::volumeIndex(const QModelIndex& index) const {
    Node* node = nodeAt(index);
    while (node != nullptr && node->parent != nullptr) node = node->parent;
    return node ? createIndex(node->row, 0, node) : QModelIndex();
}

// The pointer goes into volumeFacts_, so it must not be kept across a change of that vector.
const ContentsVolumeFacts* VolumeContentsModel::volumeFacts(const QModelIndex& index) const {
    Node* node = nodeAt(index);
    return node != nullptr && node->volume < volumeFacts_.size() ? &volumeFacts_[node->volume] : nullptr;
}

QString VolumeContentsModel::layoutText() const { return layoutText_; }

// Goes down one folder per name, taking the first child whose displayed text equals it exactly,
// case included. Empty `names` gives the volume row itself. The names made by namesBelowVolume()
// lead back to their row only as long as column 0 displays entry.name.
QModelIndex VolumeContentsModel::indexOfNames(int volumeRow, const QStringList& names) {
    QModelIndex at = index(volumeRow, 0);
    for (const QString& name : names) {
        if (!at.isValid()) return {};
        if (canFetchMore(at)) fetchMore(at);
        QModelIndex found;
        for (int row = 0; row < rowCount(at) && !found.isValid(); ++row) {
            const QModelIndex child = index(row, 0, at);
            if (child.data().toString() == name) found = child;
        }
        // A miss leaves `at` invalid: the next round returns at once, and after the last name the
        // invalid index itself is the answer.
        at = found;
    }
    return at;
}

QStringList VolumeContentsModel::childNames(const QModelIndex& folder) {
    if (canFetchMore(folder)) fetchMore(folder);
    QStringList names;
    for (int row = 0; row < rowCount(folder); ++row) names << index(row, 0, folder).data().toString();
    return names;
}

Qt::ItemFlags VolumeContentsModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    const Node* node = nodeAt(index);
    // The empty area of the view has no node; it takes drops too, which canDropMimeData() directs
    // to the first volume.
    if (node == nullptr) return editable_ ? flags | Qt::ItemIsDropEnabled : flags;
    // Dragging does not depend on editable_, so items can be dragged out of a read-only view as
    // well.
    if (!node->entry.isVolume) flags |= Qt::ItemIsDragEnabled;
    if (editable_ && node->entry.isFolder) flags |= Qt::ItemIsDropEnabled;
    if (editable_ && index.column() == Name) flags |= Qt::ItemIsEditable;
    return flags;
}

// Returns false even after asking for a rename, because the model's own data has not changed. An
// empty or unchanged name asks for nothing.
bool VolumeContentsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const Node* node = nodeAt(index);
    if (!editable_ || node == nullptr || role != Qt::EditRole || index.column() != Name) return false;
    const QString name = value.toString();
    if (name.isEmpty() || name == QString::fromStdString(node->entry.name)) return false;
    // The edit runs on the pool; the row shows the new name once it is on the volume.
    emit renameRequested(index.siblingAtColumn(Name), name);
    return false;
}

QStringList VolumeContentsModel::mimeTypes() const {
    return {QString::fromLatin1(kItemsMimeType), QStringLiteral("text/uri-list")};
}

// A selected row arrives as one index per column; keeping only the Name column counts each item
// once. Volume rows are left out, and with nothing left the null result means no drag starts.
QMimeData* VolumeContentsModel::mimeData(const QModelIndexList& indexes) const {
    QModelIndexList items;
    for (const QModelIndex& index : indexes)
        if (index.column() == Name && nodeAt(index) != nullptr && !nodeAt(index)->entry.isVolume) items << index;
    if (items.isEmpty()) return nullptr;
    auto* data = new ContentsDragData(dragOut_ ? dragOut_(items) : nullptr);
    dragged_.clear();
    // Persistent indexes follow their rows if folders are fetched during the drag, and turn
    // invalid if the model is reset, which dropMimeData() checks.
    for (const QModelIndex& item : items) dragged_ << QPersistentModelIndex(item);
    // The token says the drag began in this model: only here are the rows it names.
    data->setData(QString::fromLatin1(kItemsMimeType), QByteArray::number(reinterpret_cast<quintptr>(this)));
    return data;
}

bool VolumeContentsModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                          const QModelIndex& parent) const {
    if (!editable_ || data == nullptr) return false;
    // Below the rows (or between volumes): the first volume's root folder.
    const Node* node = parent.isValid() ? nodeAt(parent) : nodeAt(index(0, 0));
    if (node == nullptr || !node->entry.isFolder) return false;
    // Items of a contents model are judged by the token alone: those of another model are refused
    // here even if they also offer files.
    if (data->hasFormat(QString::fromLatin1(kItemsMimeType)))
        return data->data(QString::fromLatin1(kItemsMimeType)) == QByteArray::number(reinterpret_cast<quintptr>(this));
    return !localItemsOfDrag(data).empty();
}

bool VolumeContentsModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                       const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    // Column 0 is needed because `folder` is compared below with item.parent().
    const QModelIndex folder = parent.isValid() ? parent.siblingAtColumn(Name) : index(0, 0);
    if (data->hasFormat(QString::fromLatin1(kItemsMimeType))) {
        // Left out are rows that no longer exist, items of another volume, and items already
        // directly in this folder. If none remain the drop is refused and no signal goes out.
        QList<QPersistentModelIndex> items;
        for (const QPersistentModelIndex& item : dragged_)
            if (item.isValid() && volumeIndex(item) == volumeIndex(folder) && item.parent() != folder) items << item;
        if (items.isEmpty()) return false;
        emit moveRequested(items, folder);
    } else {
        emit addRequested(localItemsOfDrag(data), folder);
    }
    // Taken: the edit runs, then the view reads the volume again. (The model
    // removes no rows, so a view's move removes nothing itself.)
    return true;
}

ContentsFilterModel::ContentsFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(VolumeContentsModel::kSortRole);
    setRecursiveFilteringEnabled(true);
    // Rows that fetchMore() adds later are sorted and filtered as they arrive.
    setDynamicSortFilter(true);
}

void ContentsFilterModel::setShowsHiddenItems(bool on) {
    showsHidden_ = on;
    invalidateRowsFilter();
}

void ContentsFilterModel::setNameFilter(const QString& text) {
    // A filter of spaces alone becomes empty and so hides nothing.
    nameFilter_ = text.trimmed();
    invalidateRowsFilter();
}

bool ContentsFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    auto* model = static_cast<VolumeContentsModel*>(sourceModel());
    const QModelIndex index = model->index(sourceRow, 0, sourceParent);
    const ContentsEntry* entry = model->entryAt(index);
    if (entry == nullptr || entry->isVolume) return true;
    // Tested before the name, so an invisible item does not pass by matching the filter. Flags
    // 0x4100 & 0x4000 give 0x4000: hidden.
    if (!showsHidden_ && (entry->finderFlags & VolumeContentsModel::kIsInvisible) != 0) return false;
    // Recursive filtering keeps the folders above a match.
    return nameFilter_.isEmpty() || QString::fromStdString(entry->name).contains(nameFilter_, Qt::CaseInsensitive);
}

// The volume is given by its row in the model, not in the sorted view, and not by name, since two
// volumes may share one. File "b" in folder "A" of the second volume gives {"1", "A", "b"}.
QStringList ContentsView::namesOf(const QModelIndex& proxyIndex) const {
    const QModelIndex item = filter_->mapToSource(proxyIndex);
    QStringList names = model_->namesBelowVolume(item);
    names.prepend(QString::number(model_->volumeIndex(item).row()));
    return names;
}

// The reverse of namesOf(). It may fetch folders on the way, and is invalid when the item is gone
// or the filter hides it.
QModelIndex ContentsView::proxyIndexOfNames(const QStringList& names) const {
    if (names.isEmpty()) return {};
    const QModelIndex item = model_->indexOfNames(names.front().toInt(), names.mid(1));
    return filter_->mapFromSource(item);
}

// Showing the image again makes the old indexes useless, so the state is carried over as names:
// recorded first, then looked up in the new rows.
void ContentsView::reload(const std::vector<QStringList>& select) {
    if (imageURL_.empty()) return;
    std::vector<QStringList> expanded, selected = select;
    // Goes only into expanded rows, so a folder left open below a closed one is not remembered.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < filter_->rowCount(parent); ++row) {
            const QModelIndex index = filter_->index(row, 0, parent);
            if (!tree_->isExpanded(index)) continue;
            expanded.push_back(namesOf(index));
            walk(index);
        }
    };
    walk({});
    if (select.empty())
        for (const QModelIndex& index : tree_->selectionModel()->selectedRows()) selected.push_back(namesOf(index));
    const int scroll = tree_->verticalScrollBar() ? tree_->verticalScrollBar()->value() : 0;
    showImage(imageURL_);
    // Shallow first, so that each folder's parent is open before it.
    std::sort(expanded.begin(), expanded.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (const QStringList& names : expanded)
        if (const QModelIndex index = proxyIndexOfNames(names); index.isValid()) tree_->expand(index);
    QModelIndexList items;
    for (const QStringList& names : selected)
        if (const QModelIndex index = proxyIndexOfNames(names); index.isValid()) items << filter_->mapToSource(index);
    selectItems(items);
    // Comes after selectItems(), which scrolls to the first item and would otherwise override the
    // old position. When `select` was given, that scrolling is left to stand.
    if (select.empty() && tree_->verticalScrollBar()) tree_->verticalScrollBar()->setValue(scroll);
}

}  // namespace hfs
