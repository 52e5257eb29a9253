/*
 * Reads a disk image's catalog into a lazily filled tree and shows it with a filter, a name
 * encoding choice and an extract action. VolumeContentsModel::openImage() makes one top node per
 * volume it can list; fetchMore() reads a folder's records when the view first needs them, and
 * adoptChildren() hangs them under their node. ContentsView puts a filter model between that model
 * and the tree, so indexes must be mapped before they pass from one to the other. Names are
 * decoded while records are read, so a change of encoding reads the image again.
 */
#include "app/VolumeContents.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QLabel>
#include <QPalette>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/BuildJob.h"
#include "app/RepairDialog.h"
#include "btree/HFSCatalogNode.h"
#include "btree/HFSCatalogSalvage.h"
#include "check/HFSImageChecking.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "support/QWFileInfo.h"
#include "support/QWTextTable.h"
#include "edit/HFSEditJournal.h"
#include "generator/HFSItemSource.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// The catalog's parent ID of every volume's root folder.
constexpr uint32_t kRootParentID = 1;

// The assignment fills just the HFSVolumeItem part of the entry. The creation date is not in that
// part's conversion here, so it is taken from the file or folder record itself.
ContentsEntry entryOfRecord(const HFSCatalogLeafRecord& record) {
    ContentsEntry entry;
    static_cast<HFSVolumeItem&>(entry) = HFSVolumeItem::itemForRecord(record);
    if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) entry.creationDate = file->creationDate();
    if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) entry.creationDate = folder->creationDate();
    return entry;
}

// A four-character code as the volume has it: its bytes in Mac OS Roman
// ("????" stays "????", 0x13 shows as the control picture), no code as blank.
QString fourCharCode(uint32_t code) {
    // Takes the bytes from the highest down: 0x54455854 gives 0x54, 0x45, 0x58, 0x54, which reads
    // "TEXT".
    if (code == 0) return QString();
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>((code >> shift) & 0xFF);
        // Control bytes move to Unicode's control pictures, so 0x13 becomes U+2413 and still takes
        // up a visible place in the code.
        if (byte < 0x20) text += QChar(0x2400 + byte);
        else text += decodeMacRoman(QByteArray(1, static_cast<char>(byte)));
    }
    return text;
}

QString kindOf(const ContentsEntry& entry) {
    if (entry.isVolume) return QApplication::translate("VolumeContentsModel", "Volume");
    if (entry.isFolder) return QApplication::translate("VolumeContentsModel", "Folder");
    if (entry.typeCode == 0x4150504C) return QApplication::translate("VolumeContentsModel", "Application");  // APPL
    return QApplication::translate("VolumeContentsModel", "File");
}

// Local time in the command line's style, "2026-12-18 17:20".
QString dateText(const std::optional<double>& date) {
    if (!date) return QString();
    // Adding the offset turns the host date into Unix seconds; the cast drops the fraction.
    auto seconds = static_cast<qint64>(*date + kHostDateUnixOffset);
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

VolumeContentsModel::VolumeContentsModel(QObject* parent) : QAbstractItemModel(parent) {}
VolumeContentsModel::~VolumeContentsModel() = default;

// Everything goes inside one model reset, because views hold indexes that point straight at the
// nodes freed here.
void VolumeContentsModel::clear() {
    beginResetModel();
    volumes_.clear();
    volumeFacts_.clear();
    layoutText_.clear();
    image_.reset();
    lastProblem_.clear();
    endResetModel();
}

bool VolumeContentsModel::openImage(const std::filesystem::path& url, Error* error) {
    // Emptied before anything can fail, so a failed open does not leave the previous image's rows
    // on show.
    clear();
    // An MFS floppy first: the disk of a DiskCopy image of one looks like a volume to the HFS side.
    if (HFSIsMFSImage(url)) return openMFSImage(url, error);
    // An edit stopped part-way left its journal: the image is read as it was before that edit.
    // (A journal of an edit running now in this app is never left: the edit
    // holds the image's lock, and recovery waits for no one but fails then.)
    bool rolledBack = false;
    // Recovery has to come before the image is opened, or the catalog would be read in its
    // half-edited state. A failed recovery fails the open.
    if (!HFSEditJournal::recoverImage(url, &rolledBack, error)) return false;
    // Kept as the problem text although the open goes on, so the view can tell the user about the
    // rollback in its summary.
    if (rolledBack) lastProblem_ = QString::fromStdString(QWLocalizedText("EDIT_ROLLED_BACK %@", url.string()));
    std::shared_ptr<HFSDiskImage> image = HFSDiskImage::diskImageWithURL(url, error);
    if (!image) {
        return false;
    }
    // The volume names (drVN) and the catalog's keys are decoded in it.
    HFSNameEncodingScope names(nameEncoding_);
    beginResetModel();
    image_ = std::move(image);
    const HFSImageLayout layout = HFSImageLayoutOfFile(url);
    // The first volume's layout speaks for the whole image, and DiskCopy is tested first, so the
    // two flags cannot both be set.
    const bool diskCopy = !layout.volumes.empty() && layout.volumes.front().isDiskCopy;
    const bool partitioned = !diskCopy && !layout.volumes.empty() && layout.volumes.front().isPartition;
    layoutText_ = partitioned ? tr("a partitioned disk") : diskCopy ? tr("a DiskCopy 4.2 image") : QString();
    // Facts are gathered for every partition before any is listed. A volume whose catalog cannot
    // be read gets no row, yet volumeFacts_ can still be indexed by partition number.
    for (size_t volume = 0; volume < image_->partitions().size(); ++volume) {
        const auto& partition = image_->partitions()[volume];
        const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();
        ContentsVolumeFacts facts;
        facts.offset = partition->offset();
        // Widened before multiplying: 40000 blocks of 131072 bytes make 5242880000, which does not
        // fit in 32 bits.
        facts.size = uint64_t{mdb.drNmAlBlks} * mdb.drAlBlkSiz;
        facts.freeBytes = uint64_t{mdb.drFreeBks} * mdb.drAlBlkSiz;
        facts.isPartition = partitioned;
        facts.isDiskCopy = diskCopy;
        facts.number = static_cast<int>(volume) + 1;
        volumeFacts_.push_back(facts);
    }
    // Listing the children of the root's parent yields the root folder itself, which becomes the
    // volume's top node.
    for (size_t volume = 0; volume < image_->partitions().size(); ++volume) {
        Error listError;
        std::optional<std::vector<ContentsEntry>> roots = listFolder(volume, kRootParentID, &listError);
        if (!roots) {
            // One unreadable volume does not fail the open; the others are still listed. A later
            // problem replaces an earlier one, including the rollback note.
            lastProblem_ = QString::fromStdString(QWLocalizedText("APP_CONTENTS_UNREADABLE %@", QWErrorText(listError)));
            continue;
        }
        for (ContentsEntry& entry : *roots) {
            if (!entry.isFolder) continue;  // only the root folder has the root's parent
            auto node = std::make_unique<Node>();
            // The row counts the volumes listed, while the volume counts partitions. If the first
            // of two partitions is unreadable, the second has row 0 and volume 1.
            node->row = static_cast<int>(volumes_.size());
            node->volume = volume;
            entry.isVolume = true;
            std::string volumeName = image_->partitions()[volume]->volumeName();
            // The volume's own name, where there is one, takes the place of the name in the root
            // folder's record.
            if (!volumeName.empty()) entry.name = volumeName;
            node->entry = std::move(entry);
            volumes_.push_back(std::move(node));
        }
    }
    endResetModel();
    return true;
}

std::optional<std::vector<ContentsEntry>> VolumeContentsModel::listFolder(size_t volume, uint32_t folderID,
                                                                          Error* error) const {
    return listFolderOf(image_->partitions().at(volume), folderID, error);
}

// Keeps two kinds of empty result apart: nothing at all means the catalog could not be read and
// the error says why, while an empty list means there is nothing in the folder.
std::optional<std::vector<ContentsEntry>> VolumeContentsModel::listFolderOf(const std::shared_ptr<HFSPartition>& partition,
                                                                            uint32_t folderID, Error* error) {
    std::vector<ContentsEntry> entries;
    auto root = partition->rootCatalogNode();
    if (!root) {
        // A root node that could not be read is said; an empty catalog holds nothing.
        if (std::optional<Error> damage = HFSTreeRootDamage(partition, kHFSCatalogTreeID)) {
            if (error != nullptr) *error = *damage;
            return std::nullopt;
        }
        return entries;
    }
    std::optional<HFSCatalogLeafRecordList> children = root->childrenOfDirectoryWithID(folderID, error);
    if (!children) {
        return std::nullopt;
    }
    for (const auto& child : *children) {
        // In an HFS catalog a folder's thread record is filed under the folder's own ID, beside
        // its children. Records that are not files or folders must not become rows.
        if (child && child->isFileSystemObject()) {
            entries.push_back(entryOfRecord(*child));
        }
    }
    return entries;
}

// Valid indexes of this model carry a Node pointer, put there by createIndex(). An index of the
// filter model carries something else and must be mapped to the source first.
VolumeContentsModel::Node* VolumeContentsModel::nodeAt(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

const ContentsEntry* VolumeContentsModel::entryAt(const QModelIndex& index) const {
    Node* node = nodeAt(index);
    return node ? &node->entry : nullptr;
}

// Climbs from the item to its volume, putting each name in front, so a file two levels down gives
// "Disk:Folder:File". The volume's name is part of the path.
QString VolumeContentsModel::hfsPath(const QModelIndex& index) const {
    QStringList parts;
    for (Node* node = nodeAt(index); node != nullptr; node = node->parent) {
        parts.prepend(QString::fromStdString(node->entry.name));
    }
    return parts.join(QLatin1Char(':'));
}

QModelIndex VolumeContentsModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= ColumnCount) return {};
    const std::vector<std::unique_ptr<Node>>& rows = parent.isValid() ? nodeAt(parent)->children : volumes_;
    if (static_cast<size_t>(row) >= rows.size()) return {};
    // The raw pointer stays good while the list grows, since the list holds unique_ptrs and the
    // nodes themselves do not move. It dies with the next reset.
    return createIndex(row, column, rows[static_cast<size_t>(row)].get());
}

QModelIndex VolumeContentsModel::parent(const QModelIndex& child) const {
    Node* node = nodeAt(child);
    if (node == nullptr || node->parent == nullptr) return {};
    // The parent's index is in column 0, the one column that has children by Qt's convention;
    // rowCount() keeps to the same rule.
    return createIndex(node->parent->row, 0, node->parent);
}

int VolumeContentsModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    return static_cast<int>(parent.isValid() ? nodeAt(parent)->children.size() : volumes_.size());
}

int VolumeContentsModel::columnCount(const QModelIndex&) const { return ColumnCount; }

bool VolumeContentsModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !volumes_.empty();
    Node* node = nodeAt(parent);
    // Before a folder is read, its recorded item count decides whether it gets an expander, which
    // spares reading every folder in advance. Once it has been read, the real children decide, so
    // a folder whose count was wrong loses its expander.
    return node->entry.isFolder && (node->fetched ? !node->children.empty() : node->entry.itemCount > 0);
}

// The invisible root is never fetched: its rows are the volumes, which openImage() has already
// made.
bool VolumeContentsModel::canFetchMore(const QModelIndex& parent) const {
    Node* node = nodeAt(parent);
    return node != nullptr && node->entry.isFolder && !node->fetched && image_ != nullptr;
}

void VolumeContentsModel::fetchMore(const QModelIndex& parent) {
    Node* node = nodeAt(parent);
    if (node == nullptr || node->fetched || image_ == nullptr) return;
    // Marked before reading, so a folder that cannot be read is reported once and not tried again
    // each time the view asks. A fresh openImage() makes new nodes and so tries again.
    node->fetched = true;
    // The encoding has to be in force for each read, not just for the open, because these names
    // are decoded only now.
    HFSNameEncodingScope names(nameEncoding_);
    Error error;
    std::optional<std::vector<ContentsEntry>> entries = listFolder(node->volume, node->entry.cnid, &error);
    if (!entries) {
        lastProblem_ = QString::fromStdString(QWLocalizedText("APP_CONTENTS_UNREADABLE %@", QWErrorText(error)));
        emit problemOccurred(lastProblem_);
        return;
    }
    adoptChildren(parent, node, std::move(*entries));
}

// Expects a node without children: rows are announced from 0, and each child's row is its place in
// the list. Three entries are announced as rows 0 to 2.
void VolumeContentsModel::adoptChildren(const QModelIndex& parent, Node* node, std::vector<ContentsEntry>&& entries) {
    node->fetched = true;
    // Returns before beginInsertRows(), which would otherwise be told of the impossible range 0 to
    // -1.
    if (entries.empty()) return;
    beginInsertRows(parent, 0, static_cast<int>(entries.size()) - 1);
    for (ContentsEntry& entry : entries) {
        auto child = std::make_unique<Node>();
        child->parent = node;
        child->row = static_cast<int>(node->children.size());
        child->volume = node->volume;
        child->entry = std::move(entry);
        node->children.push_back(std::move(child));
    }
    endInsertRows();
}

QVariant VolumeContentsModel::data(const QModelIndex& index, int role) const {
    Node* node = nodeAt(index);
    if (node == nullptr) return {};
    const ContentsEntry& entry = node->entry;
    // Invisible items are drawn in the disabled text colour, but a volume's row is not, even if
    // its root folder carries the flag.
    if (role == Qt::ForegroundRole && (entry.finderFlags & kIsInvisible) != 0 && !entry.isVolume) {
        return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
    }
    if (role == Qt::TextAlignmentRole && (index.column() == DataSize || index.column() == ResourceSize)) {
        return QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    }
    if (role == Qt::ToolTipRole && index.column() == Name && (entry.finderFlags & kIsInvisible) != 0) {
        return tr("Invisible in the Finder");
    }
    // The filter model can sort by these raw values rather than by the text displayed.
    if (role == kSortRole) return sortValue(entry, index.column());
    if (role == Qt::EditRole && index.column() == Name) return QString::fromStdString(entry.name);
    // A volume's own texts must be answered before the general columns below, where its row would
    // pass for a plain folder. Cells not handled here fall through to those columns.
    if (role == Qt::DisplayRole && entry.isVolume && node->volume < volumeFacts_.size()) {
        const ContentsVolumeFacts& facts = volumeFacts_[node->volume];
        if (index.column() == Kind && facts.isPartition) return tr("Partition %1").arg(facts.number);
        if (index.column() == Kind && facts.isMFS) return appText("APP_CONTENTS_MFS_KIND");
        if (index.column() == DataSize) return volumeSizeText(facts);
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case Name:
        return QString::fromStdString(entry.name);
    case Kind:
        return kindOf(entry);
    case Type:
        return entry.isFolder ? QString() : fourCharCode(entry.typeCode);
    case Creator:
        return entry.isFolder ? QString() : fourCharCode(entry.creatorCode);
    case DataSize:
        // A folder has no data size, so this column counts its items instead.
        return entry.isFolder ? countText(entry.itemCount, "item", "items") : byteCountText(entry.dataSize);
    case ResourceSize:
        return entry.isFolder ? QString() : byteCountText(entry.rsrcSize);
    case Modified:
        return dateText(entry.modificationDate);
    default:
        return {};
    }
}

QVariant VolumeContentsModel::sortValue(const ContentsEntry& entry, int column) const {
    switch (column) {
    case Name: return QString::fromStdString(entry.name).toCaseFolded();
    // Sorts by number, since as text "10" would come before "9". Folders use their item count,
    // matching what the column displays.
    case DataSize: return entry.isFolder ? QVariant(qulonglong(entry.itemCount)) : QVariant(qulonglong(entry.dataSize));
    case ResourceSize: return qulonglong(entry.rsrcSize);
    // An item without a date gets a value far below any real one and sorts first in ascending
    // order.
    case Modified: return entry.modificationDate ? *entry.modificationDate : -1e300;
    case Kind: return kindOf(entry);
    case Type: return entry.isFolder ? QString() : fourCharCode(entry.typeCode);
    case Creator: return entry.isFolder ? QString() : fourCharCode(entry.creatorCode);
    default: return {};
    }
}

QString VolumeContentsModel::volumeSizeText(const ContentsVolumeFacts& facts) const {
    return tr("%1, %2 free").arg(byteCountText(facts.size), byteCountText(facts.freeBytes));
}

QVariant VolumeContentsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Name: return tr("Name");
    case Kind: return tr("Kind");
    case Type: return tr("Type");
    case Creator: return tr("Creator");
    case DataSize: return tr("Data");
    case ResourceSize: return tr("Resource");
    case Modified: return tr("Modified");
    default: return {};
    }
}

ContentsView::ContentsView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Every encoding a build offers; those this ICU has no converter for are
    // listed but cannot be picked.
    encodingBox_ = new QComboBox(this);
    auto* encodings = qobject_cast<QStandardItemModel*>(encodingBox_->model());
    for (const NameEncodingChoice& choice : nameEncodingChoices()) {
        encodingBox_->addItem(tr(choice.label), QString::fromLatin1(choice.value));
        auto encoding = HFSNameEncoding::named(choice.value);
        // The entry is disabled rather than left out, which keeps the list the same on every
        // system.
        if (encodings != nullptr && (!encoding || !encoding->isAvailable())) {
            encodings->item(encodingBox_->count() - 1)->setEnabled(false);
        }
    }
    encodingBox_->setToolTip(tr("The Mac encoding the volume's names were written in"));
    // activated fires when the user picks an entry, not when code sets the index.
    // setNameEncoding() can therefore move the box without coming back through encodingPicked().
    connect(encodingBox_, &QComboBox::activated, this, &ContentsView::encodingPicked);
    // Alt+E is the build's choice of the same name in a document window.
    auto* encodingLabel = new QLabel(tr("Na&me encoding:"), this);
    encodingLabel->setBuddy(encodingBox_);
    auto* topRow = new QHBoxLayout;
    topRow->addWidget(summary_, 1);
    topRow->addWidget(encodingLabel);
    topRow->addWidget(encodingBox_);
    // After a repair the image is read again from its path, which also hides the offer until a
    // check fails anew.
    topRow->addWidget(RepairDialog::offerButton(this, [this] { showImage(imageURL_); }));
    model_ = new VolumeContentsModel(this);
    filter_ = new ContentsFilterModel(this);
    filter_->setSourceModel(model_);
    filterEdit_ = new QLineEdit(this);
    filterEdit_->setPlaceholderText(tr("Filter by name"));
    filterEdit_->setClearButtonEnabled(true);
    connect(filterEdit_, &QLineEdit::textChanged, filter_, &ContentsFilterModel::setNameFilter);
    // Connected after the filter model's slot on purpose: Qt calls slots in the order of
    // connection, so the filter already has the new text when the search starts. The hidden items
    // box relies on the same order.
    connect(filterEdit_, &QLineEdit::textChanged, this, &ContentsView::startSearch);
    filterStatus_ = new QLabel(this);
    // On one line, cut short in a narrow window rather than widening it.
    filterStatus_->setMinimumWidth(1);
    hiddenBox_ = new QCheckBox(tr("Show hidden items"), this);
    hiddenBox_->setToolTip(tr("Also list the items the Finder does not show (its invisible flag)"));
    connect(hiddenBox_, &QCheckBox::toggled, filter_, &ContentsFilterModel::setShowsHiddenItems);
    // The search counts what the filter shows: hidden items with the box ticked.
    connect(hiddenBox_, &QCheckBox::toggled, this, [this] {
        if (!filterEdit_->text().trimmed().isEmpty()) startSearch();
    });
    formatBox_ = new QComboBox(this);
    const std::pair<const char*, const char*> formats[] = {{"AppleDouble", "appledouble"}, {"MacBinary", "macbinary"},
                                                           {"AppleSingle", "applesingle"}, {"Extended attributes", "xattr"},
                                                           {"Emulator folders", "basilisk"}};
    // The second string is stored as the item's data and is what extractConvention() returns; the
    // translated label is for display alone.
    for (const auto& [label, value] : formats) formatBox_->addItem(tr(label), QString::fromLatin1(value));
    formatBox_->setToolTip(tr("How extracted files keep their resource fork and Finder information"));
    auto* formatLabel = new QLabel(tr("Extract &as:"), this);
    formatLabel->setBuddy(formatBox_);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(filterEdit_, 1);
    filterRow->addWidget(filterStatus_);
    filterRow->addWidget(hiddenBox_);
    filterRow->addWidget(formatLabel);
    filterRow->addWidget(formatBox_);
    tree_ = new QTreeView(this);
    tree_->setModel(filter_);
    // Turning sorting on sorts at once by the header's current column, so the call that clears the
    // column has to follow it.
    tree_->setSortingEnabled(true);
    tree_->sortByColumn(-1, Qt::AscendingOrder);  // catalog order until a column is picked
    tree_->setDragEnabled(true);
    tree_->setDragDropMode(QAbstractItemView::DragOnly);
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    tree_->setUniformRowHeights(true);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setAlternatingRowColors(true);
    // The name column takes the spare width instead of the last one. Its resize mode can be set
    // only once the model has given the header its sections.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(VolumeContentsModel::Name, QHeaderView::Stretch);
    layout->addLayout(topRow);
    layout->addLayout(filterRow);
    layout->addWidget(tree_, 1);
    // Folders are read as they are opened, so a damaged one can turn up long after showImage() has
    // returned; its message then replaces the summary.
    connect(model_, &VolumeContentsModel::problemOccurred, summary_, &QLabel::setText);

    extractAction_ = new QAction(tr("&Extract..."), this);
    connect(extractAction_, &QAction::triggered, this, &ContentsView::extractSelection);
    extractAction_->setVisible(false);
}

bool ContentsView::showImage(const std::filesystem::path& url, Error* error) {
    // Remembered even if the open fails, so choosing another encoding tries the same path again.
    imageURL_ = url;
    stopSearch();  // an older search's answer is of the image as it was
    RepairDialog::updateOffer(this, {});
    Error openError;
    if (!model_->openImage(url, &openError)) {
        summary_->setText(QString::fromStdString(
            QWLocalizedText("APP_IMAGE_UNREADABLE %@ %@", url.string(), QWErrorText(openError))));
        if (error) *error = openError;
        return false;
    }
    int volumes = model_->rowCount();
    if (model_->isMFS()) {
        // Counts the rows under the first volume, which openImage() must already have filled for
        // an MFS disk.
        const QString files = countText(model_->rowCount(model_->index(0, 0)), "file", "files");
        summary_->setText(!model_->lastProblem().isEmpty()
                              ? model_->lastProblem()
                              : appText("APP_CONTENTS_MFS %@ %@", files.toStdString(), url.filename().string()));
        for (int row = 0; row < filter_->rowCount(); ++row) tree_->expand(filter_->index(row, 0));
        tree_->resizeColumnToContents(VolumeContentsModel::Kind);
        tree_->resizeColumnToContents(VolumeContentsModel::DataSize);
        startSearch();
        return true;
    }
    const QString count = countText(static_cast<uint64_t>(volumes), "HFS volume", "HFS volumes");
    const QString file = QString::fromStdString(url.filename().string());
    // A problem takes the place of the usual count, as the summary has room for one message.
    summary_->setText(!model_->lastProblem().isEmpty() ? model_->lastProblem()
                      : model_->layoutText().isEmpty() ? tr("%1 in %2").arg(count, file)
                                                       : tr("%1 on %2 in %3").arg(count, model_->layoutText(), file));
    // The volumes open at once: their top level is what one looks for first.
    for (int row = 0; row < filter_->rowCount(); ++row) {
        tree_->expand(filter_->index(row, 0));
    }
    // Measured after the volumes are expanded, so that their first level of items counts towards
    // the widths.
    tree_->resizeColumnToContents(VolumeContentsModel::Kind);
    tree_->resizeColumnToContents(VolumeContentsModel::DataSize);
    tree_->resizeColumnToContents(VolumeContentsModel::Modified);
    // A filter typed already searches the image read anew.
    startSearch();
    return true;
}

std::string ContentsView::extractConvention() const { return formatBox_->currentData().toString().toStdString(); }

QString ContentsView::summary() const { return summary_->text(); }

// Returns false, leaving the box and the image alone, for an encoding that cannot be used or is
// not in the list. It emits no signal, so callers in code are not told of their own change.
bool ContentsView::setNameEncoding(const std::string& name) {
    std::optional<HFSNameEncoding> encoding = HFSNameEncoding::usableEncodingNamed(name);
    if (!encoding) return false;
    // Looks for the exact stored value first; findData() gives -1 when there is none, and then the
    // loop compares the encodings themselves.
    int index = encodingBox_->findData(QString::fromStdString(name));
    for (int row = 0; index < 0 && row < encodingBox_->count(); ++row) {
        // Also found under the library's spelling ("Simplified Chinese").
        if (HFSNameEncoding::named(encodingBox_->itemData(row).toString().toStdString()) == encoding) index = row;
    }
    if (index < 0) return false;
    encodingBox_->setCurrentIndex(index);
    // The same encoding again counts as success but does not read the image again, which would
    // close the folders the user has opened.
    if (model_->nameEncoding() == *encoding) return true;
    model_->setNameEncoding(*encoding);
    if (!imageURL_.empty()) showImage(imageURL_);
    return true;
}

std::string ContentsView::nameEncodingName() const { return encodingBox_->currentData().toString().toStdString(); }

void ContentsView::encodingPicked(int index) {
    QString name = encodingBox_->itemData(index).toString();
    // The signal follows a pick that was accepted, after the image has been read again in that
    // encoding.
    if (setNameEncoding(name.toStdString())) emit nameEncodingChosen(name);
}

// Forgetting the path matters as well as emptying the model: with it empty, a change of encoding
// reads nothing and extractSelection() does nothing.
void ContentsView::clear() {
    model_->clear();
    summary_->clear();
    imageURL_.clear();
    stopSearch();
    RepairDialog::updateOffer(this, {});
    emit cleared();
}

void ContentsView::addFooter(QWidget* widget) { layout()->addWidget(widget); }

QStringList ContentsView::selectedPaths() const {
    QStringList paths;
    for (const QModelIndex& index : selectedItems()) paths << model_->hfsPath(index);
    return paths;
}

QModelIndexList ContentsView::selectedItems() const {
    QModelIndexList items;
    // Mapped to the source model, because hfsPath() reads the node out of the index and a filter
    // index has none.
    for (const QModelIndex& index : tree_->selectionModel()->selectedRows()) items << filter_->mapToSource(index);
    return items;
}

void ContentsView::selectItems(const QModelIndexList& items) {
    QItemSelection selection;
    for (const QModelIndex& item : items) {
        const QModelIndex shown = filter_->mapFromSource(item.siblingAtColumn(0));
        // An item the filter hides maps to an invalid index and is left out. If none is shown, the
        // old selection is still cleared below.
        if (shown.isValid()) selection.select(shown, shown);
    }
    tree_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (!selection.isEmpty()) {
        // NoUpdate moves the keyboard's current row without touching the selection just made.
        tree_->selectionModel()->setCurrentIndex(selection.indexes().first(), QItemSelectionModel::NoUpdate);
        tree_->scrollTo(selection.indexes().first());
    }
}

// An empty function withdraws the feature: the action is hidden and taken off the tree's context
// menu.
void ContentsView::setExtractor(Extractor extractor) {
    extractor_ = std::move(extractor);
    extractAction_->setVisible(static_cast<bool>(extractor_));
    if (extractor_) {
        tree_->setContextMenuPolicy(Qt::ActionsContextMenu);
        tree_->addAction(extractAction_);
    } else {
        tree_->removeAction(extractAction_);
    }
}

void ContentsView::extractSelection() {
    QStringList paths = selectedPaths();
    // Nothing is started without an extractor, a selection and an image. The encoding's name goes
    // along because the paths were decoded in it and have to be matched against the volume in the
    // same one.
    if (extractor_ && !paths.isEmpty() && !imageURL_.empty()) {
        extractor_(this, imageURL_, paths, nameEncodingName());
    }
}

}  // namespace hfs
