// What is on a disk image: the tree of its HFS volumes, read through the
// library's reading side (HFSDiskImage, the partitions' catalog trees), one
// folder at a time as the user opens it. Each volume is a row of its own with
// its size and free space (from its MDB: drNmAlBlks, drFreeBks, drAlBlkSiz).
// The view changes nothing itself: extracting goes through
// ContentsView::setExtractor, and an editable model only asks for renames,
// moves and adds by its signals (ImageEditing.h carries them out).
//
// An HFS volume does not say in which Mac encoding its names are written
// (the catalog keys and the MDB's drVN are bare bytes), so the view is told:
// the encoding the app built the image with, or the one the user picks. The
// names are decoded by the library under an HFSNameEncodingScope, as the
// command line's `ls --encoding` does.
#pragma once

#include <QAbstractItemModel>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/HFSNameEncoding.h"
#include "support/QWError.h"
#include "volume/HFSVolumeItem.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTreeView;

namespace hfs {

class HFSDiskImage;
class HFSPartition;

// One item of a volume as the view shows it, copied out of its catalog record.
struct ContentsEntry : HFSVolumeItem {
    bool isVolume = false;  // the root folder of a volume, named after the volume
    std::optional<HostDate> creationDate;
};

// The files a drag out hands over, extracted off the main thread (by
// ImageEditing). A drop target asks for them when the drop happens, and Qt
// wants the answer then and there; it is given them only once every one is
// complete, an empty list before. Touched on the main thread only.
struct DragOutFiles {
    bool ready = false;
    QList<QUrl> urls;  // once ready
    // Told when a target asked before they were ready (and was given none).
    std::function<void()> askedEarly;
};

// What a volume row says of its volume.
struct ContentsVolumeFacts {
    uint64_t offset = 0;     // in the image file
    uint64_t size = 0;       // drNmAlBlks * drAlBlkSiz
    uint64_t freeBytes = 0;  // drFreeBks * drAlBlkSiz
    bool isPartition = false;  // one partition of a partitioned disk
    bool isDiskCopy = false;   // the disk of a DiskCopy 4.2 image
    bool isMFS = false;        // an MFS volume: its files flat below it, read-only
    int number = 0;            // from 1, in map order
};

// What a search of the whole image for a part of a name found
// (VolumeContentsSearch.cpp): per volume, the items of every folder on the
// way to the matches shown, and each such match as the catalog IDs from the
// volume's root folder down to it.
struct ContentsSearchResult {
    struct Volume {
        size_t volume = 0;  // index in the image's partitions
        std::map<uint32_t, std::vector<ContentsEntry>> folders;
        std::vector<std::vector<uint32_t>> chains;
    };
    std::vector<Volume> volumes;
    uint64_t matches = 0;  // every match, shown or not
    uint64_t shown = 0;    // those with a chain
    QString problem;       // why the search stopped; empty when it ran through
};

class VolumeContentsModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { Name, Kind, Type, Creator, DataSize, ResourceSize, Modified, ColumnCount };
    // The role a sorted view orders by: names without case, sizes and dates as numbers.
    static constexpr int kSortRole = Qt::UserRole + 1;
    // Finder flag of an item the Finder does not show (FInfo.fdFlags, DInfo.frFlags).
    static constexpr uint16_t kIsInvisible = 0x4000;
    // The drag of items within one model.
    static constexpr const char* kItemsMimeType = "application/x-folder2hfs-items";

    explicit VolumeContentsModel(QObject* parent = nullptr);
    ~VolumeContentsModel() override;

    // Reads the image's volumes; each becomes a top-level row (its root
    // folder). False with the error when the image cannot be read. The image
    // file is read again only when a folder is opened, and closed by clear().
    [[nodiscard]] bool openImage(const std::filesystem::path& url, Error* error = nullptr);
    void clear();
    // The Mac encoding the names are decoded in (Roman unless set); it takes
    // effect at the next openImage().
    const HFSNameEncoding& nameEncoding() const { return nameEncoding_; }
    void setNameEncoding(const HFSNameEncoding& encoding) { nameEncoding_ = encoding; }
    // The last failure to list a folder, in plain words; empty when none.
    const QString& lastProblem() const { return lastProblem_; }

    const ContentsEntry* entryAt(const QModelIndex& index) const;
    // The item's path from its volume: "Volume:Folder:File".
    QString hfsPath(const QModelIndex& index) const;
    // The names from the volume's root folder down to the item (none for a volume row).
    QStringList namesBelowVolume(const QModelIndex& index) const;
    // The row of the item's volume, and what it says of the volume.
    QModelIndex volumeIndex(const QModelIndex& index) const;
    const ContentsVolumeFacts* volumeFacts(const QModelIndex& index) const;
    // The row of the item `names` names below the volume row `volumeRow`,
    // folders fetched on the way; invalid when there is none.
    QModelIndex indexOfNames(int volumeRow, const QStringList& names);
    // The names of a folder's items, fetched when not yet.
    QStringList childNames(const QModelIndex& folder);
    // The items of every folder on the way to a search's matches put in the
    // tree (the folders filled from the search, not read again); the rows
    // of the matches that have a chain.
    QModelIndexList revealMatches(const ContentsSearchResult& result);
    // The image's items whose name holds `text` (case aside), every folder
    // of every HFS volume walked once; at most `limit` of them get a chain.
    // Invisible items count only with `showsHidden`. Runs on any thread,
    // reading the image file anew; stops when `cancelFlag` is set.
    static ContentsSearchResult searchImage(const std::filesystem::path& url, const HFSNameEncoding& encoding,
                                            const QString& text, bool showsHidden, size_t limit,
                                            const std::atomic<bool>* cancelFlag);
    // The items of a folder of `partition`, copied out of the catalog.
    static std::optional<std::vector<ContentsEntry>> listFolderOf(const std::shared_ptr<HFSPartition>& partition,
                                                                 uint32_t folderID, Error* error);
    // What the image file is: "a partitioned disk", "a DiskCopy 4.2 image" or empty for a bare volume.
    QString layoutText() const;
    // The image holds an MFS volume (VolumeContentsMFS.cpp): one row whose
    // files are all read at once, flat, since MFS keeps no folders on disk.
    bool isMFS() const { return !volumeFacts_.empty() && volumeFacts_.front().isMFS; }

    // An editable model takes renames in place and drops (the view's own
    // items onto a folder to move them, host files to add them); each only
    // becomes a signal.
    void setEditable(bool editable) { editable_ = editable; }
    bool isEditable() const { return editable_; }
    // Dragging items out: the provider starts extracting the items when the
    // drag starts and hands back their files (text/uri-list); none: no drag out.
    using DragOutProvider = std::function<std::shared_ptr<DragOutFiles>(const QModelIndexList& items)>;
    void setDragOutProvider(DragOutProvider provider) { dragOut_ = std::move(provider); }

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    void problemOccurred(const QString& problem);
    // An editable model's requests.
    void renameRequested(const QModelIndex& item, const QString& newName);
    void moveRequested(const QList<QPersistentModelIndex>& items, const QModelIndex& folder);
    void addRequested(const std::vector<std::filesystem::path>& hostItems, const QModelIndex& folder);

private:
    // One row: a volume's root folder or an item below it.
    struct Node {
        Node* parent = nullptr;
        int row = 0;
        size_t volume = 0;  // index in the image's partitions
        ContentsEntry entry;
        bool fetched = false;
        std::vector<std::unique_ptr<Node>> children;
    };
    Node* nodeAt(const QModelIndex& index) const;
    // Puts `entries` below the unfetched folder `node` (at `parent`) and marks it fetched.
    void adoptChildren(const QModelIndex& parent, Node* node, std::vector<ContentsEntry>&& entries);
    [[nodiscard]] bool openMFSImage(const std::filesystem::path& url, Error* error);
    std::optional<std::vector<ContentsEntry>> listFolder(size_t volume, uint32_t folderID, Error* error) const;
    QVariant sortValue(const ContentsEntry& entry, int column) const;
    QString volumeSizeText(const ContentsVolumeFacts& facts) const;

    std::shared_ptr<HFSDiskImage> image_;
    HFSNameEncoding nameEncoding_ = HFSNameEncoding::roman();
    std::vector<std::unique_ptr<Node>> volumes_;
    std::vector<ContentsVolumeFacts> volumeFacts_;
    QString layoutText_;
    QString lastProblem_;
    bool editable_ = false;
    DragOutProvider dragOut_;
    // The items of the drag that started here, for a drop back into this model.
    mutable QList<QPersistentModelIndex> dragged_;
};

// The rows a contents view shows: hidden items (the Finder's invisible flag)
// only when asked for, and when a filter is typed the items whose name holds
// it, with the folders above them. Volume rows always show. The filter sees
// the rows read so far; the view's search of the whole image reads in those
// on the way to every match.
class ContentsFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ContentsFilterModel(QObject* parent = nullptr);
    void setShowsHiddenItems(bool on);
    bool showsHiddenItems() const { return showsHidden_; }
    void setNameFilter(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool showsHidden_ = false;
    QString nameFilter_;
};

// The tree of a volume's contents with a line above it saying what it shows,
// and beside that line the Mac encoding its names are read in.
class ContentsView : public QWidget {
    Q_OBJECT
public:
    explicit ContentsView(QWidget* parent = nullptr);

    // Shows the image's contents, its names in the encoding chosen; false
    // (and the failure in the line above the tree) when it cannot be read.
    bool showImage(const std::filesystem::path& url, Error* error = nullptr);
    void clear();
    // Chooses the encoding by its name (HFSNameEncoding's, as in
    // nameEncodingChoices()) and lists the image shown again in it. False,
    // and the choice unchanged, for a name that is no usable encoding.
    [[nodiscard]] bool setNameEncoding(const std::string& name);
    // The name of the encoding chosen ("Roman", "Japanese", ...).
    std::string nameEncodingName() const;
    QComboBox* nameEncodingBox() const { return encodingBox_; }
    // The line above the tree: what it shows, or why it shows nothing.
    QString summary() const;

    VolumeContentsModel* model() const { return model_; }
    ContentsFilterModel* filterModel() const { return filter_; }
    QTreeView* treeView() const { return tree_; }
    QLineEdit* filterEdit() const { return filterEdit_; }
    // Beside the filter: the search of the whole image, running or what it found.
    QLabel* filterStatusLabel() const { return filterStatus_; }
    // The most matches a search puts in the tree.
    static constexpr size_t kShownMatches = 1000;
    QCheckBox* hiddenItemsBox() const { return hiddenBox_; }
    // How Extract All writes the Mac files: HFSExtractConventionNamed's name.
    QComboBox* extractFormatBox() const { return formatBox_; }
    std::string extractConvention() const;
    // The selected items' HFS paths ("Volume:Folder:File").
    QStringList selectedPaths() const;
    // The selected rows of the model (not of the filter), in the view's order.
    QModelIndexList selectedItems() const;
    // Selects these rows of the model (and scrolls to the first).
    void selectItems(const QModelIndexList& items);
    const std::filesystem::path& imageURL() const { return imageURL_; }

    // Reads the image again, keeping what was expanded and selected (found
    // again by name), and `select` selected instead when given: each the
    // volume's row (as a number) followed by the names below it.
    void reload(const std::vector<QStringList>& select = {});

    // Extracting needs the library's extract API. Once it is there, pass the
    // function that extracts `paths` of `image` into a folder the user picks;
    // only then does the view offer "Extract..." (button and context menu).
    // The paths are in the view's names; `nameEncoding` names the encoding
    // they were decoded in, which the extraction must read the catalog in too.
    using Extractor = std::function<void(QWidget* parent, const std::filesystem::path& image, const QStringList& paths,
                                         const std::string& nameEncoding)>;
    void setExtractor(Extractor extractor);
    QAction* extractAction() const { return extractAction_; }

    // Puts `widget` below the tree (the edit bar of ImageEditing).
    void addFooter(QWidget* widget);

signals:
    // The user picked another encoding in the box (not emitted for setNameEncoding).
    void nameEncodingChosen(const QString& name);
    // clear() ran: the view shows no image any more.
    void cleared();
    // A search of the whole image for the filter's text ended, its matches in the tree.
    void searchEnded();

public slots:
    // Hands the selection to the extractor (nothing without one).
    void extractSelection();

private:
    void encodingPicked(int index);
    // The filter's text searched for on the whole image, in the background
    // (VolumeContentsSearch.cpp); an empty filter stops the search.
    void startSearch();
    void stopSearch();
    void searchFinished(uint64_t serial, const ContentsSearchResult& result);
    // The names from the volume row down to the row of the filter model.
    QStringList namesOf(const QModelIndex& proxyIndex) const;
    QModelIndex proxyIndexOfNames(const QStringList& names) const;

    VolumeContentsModel* model_ = nullptr;
    ContentsFilterModel* filter_ = nullptr;
    QLineEdit* filterEdit_ = nullptr;
    QLabel* filterStatus_ = nullptr;
    uint64_t searchSerial_ = 0;  // the search running or last run; older answers are dropped
    std::shared_ptr<std::atomic<bool>> searchCancel_;
    QCheckBox* hiddenBox_ = nullptr;
    QComboBox* formatBox_ = nullptr;
    QComboBox* encodingBox_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLabel* summary_ = nullptr;
    QAction* extractAction_ = nullptr;
    Extractor extractor_;
    std::filesystem::path imageURL_;
};

}  // namespace hfs
