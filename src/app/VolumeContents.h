// What is on a disk image: the tree of its HFS volumes, read through the
// library's reading side (HFSDiskImage, the partitions' catalog trees), one
// folder at a time as the user opens it. The view offers no action of its
// own on the items; see ContentsView::setExtractor.
//
// An HFS volume does not say in which Mac encoding its names are written
// (the catalog keys and the MDB's drVN are bare bytes), so the view is told:
// the encoding the app built the image with, or the one the user picks. The
// names are decoded by the library under an HFSNameEncodingScope, as the
// command line's `ls --encoding` does.
#pragma once

#include <QAbstractItemModel>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/HFSNameEncoding.h"
#include "support/QWError.h"
#include "volume/HFSVolumeItem.h"

class QAction;
class QComboBox;
class QLabel;
class QTreeView;

namespace hfs {

class HFSDiskImage;

// One item of a volume as the view shows it, copied out of its catalog record.
struct ContentsEntry : HFSVolumeItem {
    bool isVolume = false;  // the root folder of a volume, named after the volume
};

class VolumeContentsModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { Name, Kind, Type, Creator, DataSize, ResourceSize, Modified, ColumnCount };
    // Finder flag of an item the Finder does not show (FInfo.fdFlags, DInfo.frFlags).
    static constexpr uint16_t kIsInvisible = 0x4000;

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

private:
    struct Node;
    Node* nodeAt(const QModelIndex& index) const;
    std::optional<std::vector<ContentsEntry>> listFolder(size_t volume, uint32_t folderID, Error* error) const;

    std::shared_ptr<HFSDiskImage> image_;
    HFSNameEncoding nameEncoding_ = HFSNameEncoding::roman();
    std::vector<std::unique_ptr<Node>> volumes_;
    QString lastProblem_;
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
    QTreeView* treeView() const { return tree_; }
    // The selected items' HFS paths ("Volume:Folder:File").
    QStringList selectedPaths() const;

    // Extracting needs the library's extract API. Once it is there, pass the
    // function that extracts `paths` of `image` into a folder the user picks;
    // only then does the view offer "Extract..." (button and context menu).
    // The paths are in the view's names; `nameEncoding` names the encoding
    // they were decoded in, which the extraction must read the catalog in too.
    using Extractor = std::function<void(QWidget* parent, const std::filesystem::path& image, const QStringList& paths,
                                         const std::string& nameEncoding)>;
    void setExtractor(Extractor extractor);
    QAction* extractAction() const { return extractAction_; }

signals:
    // The user picked another encoding in the box (not emitted for setNameEncoding).
    void nameEncodingChosen(const QString& name);

public slots:
    // Hands the selection to the extractor (nothing without one).
    void extractSelection();

private:
    void encodingPicked(int index);

    VolumeContentsModel* model_ = nullptr;
    QComboBox* encodingBox_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLabel* summary_ = nullptr;
    QAction* extractAction_ = nullptr;
    Extractor extractor_;
    std::filesystem::path imageURL_;
};

}  // namespace hfs
