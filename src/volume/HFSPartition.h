// One HFS volume inside a disk image.
//
// A partition knows where its volume lies in the image file (offset, length),
// owns its master directory block, its volume bitmap, both B-tree header
// records, both B-tree allocation maps and both root nodes, and reads the image
// through the file handle of the HFSDiskImage that owns it (a weak back
// reference: the image owns the partition, never the reverse).
//
// The same class is the reading side (readHFSVolumeWithError and the getters
// the B-tree nodes ask, HFSPartitionReader.cpp) and the building side (the
// operations in "Building a volume", src/generator/). Every volume property is
// a view of one master directory block field; setters keep only the bits the
// field holds.
//
// What the reader validates: the MDB signature, a non-zero allocation block
// size, a node size that holds a node descriptor, the header record and the
// offset table, header and map record offsets inside their node, a node count
// the volume can hold, map chains that end (a repeated node ends the walk with
// an error), reads inside the image file and allocation blocks inside the
// volume bitmap, and the catalog file's extents (its MDB record continued
// without gap by the overflow tree's records for file 4). It does not check
// the MDB's counts against the catalog.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "codec/HFSSerialization.h"
#include "codec/HFSStructures.h"
#include "generator/HFSBuildOptions.h"
#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

class HFSDiskImage;
class HFSBTreeNode;
class HFSCatalogNode;
class HFSCatalogIndexNode;
class HFSCatalogLeafNode;
class HFSExtentsNode;
class HFSCatalogRecord;
class HFSCatalogLeafRecord;
class HFSCatalogFolderRecord;
class HFSCatalogFileRecord;
struct HFSSourceVolume;
class HFSCatalogThreadRecord;
class HFSURLToFilenameMapping;


// The forkType byte of an extents key: which fork of a file an extent belongs to.
enum class HFSForkType : uint8_t { Data = 0x00, Resource = 0xFF };

class HFSPartition : public std::enable_shared_from_this<HFSPartition> {
public:
    // Reads the volume at [offset, offset + length) of the image. Null on failure.
    [[nodiscard]] static std::shared_ptr<HFSPartition> partitionWithDiskImage(
        const std::shared_ptr<HFSDiskImage>& image, uint64_t offset, uint64_t length, Error* error = nullptr);
    // Builds a new volume from the host folder (or file) `sourceURL` and writes it
    // into the image at `offset`. Null on failure; the image keeps what was written.
    [[nodiscard]] static std::shared_ptr<HFSPartition> partitionWithDiskImage(
        const std::shared_ptr<HFSDiskImage>& image, uint64_t offset, uint64_t length,
        const std::filesystem::path& sourceURL, const HFSBuildOptions& options, Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSPartition> partitionWithDiskImage(
        const std::shared_ptr<HFSDiskImage>& image, uint64_t offset, uint64_t length,
        const std::filesystem::path& sourceURL, Error* error = nullptr);

    virtual ~HFSPartition();
    HFSPartition(const HFSPartition&) = delete;
    HFSPartition& operator=(const HFSPartition&) = delete;

    // ---- Fields -------------------------------------------------------------
    std::shared_ptr<HFSDiskImage> diskImage() const { return diskImage_.lock(); }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

    // One bit per allocation block, most significant bit first; null when absent.
    // The building stages write bits into it directly.
    uint8_t* volumeBitMap() { return volumeBitMap_.empty() ? nullptr : volumeBitMap_.data(); }
    const uint8_t* volumeBitMap() const { return volumeBitMap_.empty() ? nullptr : volumeBitMap_.data(); }
    uint64_t volumeBitMapLength() const { return volumeBitMap_.size(); }

    std::shared_ptr<HFSCatalogNode> rootCatalogNode() const { return rootCatalogNode_; }
    std::shared_ptr<HFSExtentsNode> rootExtentsNode() const { return rootExtentsNode_; }

    const uint8_t* catalogBitMap() const { return catalogBitMap_.empty() ? nullptr : catalogBitMap_.data(); }
    uint64_t catalogBitMapLength() const { return catalogBitMap_.size(); }
    const uint8_t* extentsBitMap() const { return extentsBitMap_.empty() ? nullptr : extentsBitMap_.data(); }
    uint64_t extentsBitMapLength() const { return extentsBitMap_.size(); }

    BTHeaderRec catalogHeader() const { return catalogHeader_; }
    BTHeaderRec extentsHeader() const { return extentsHeader_; }
    HFSMasterDirectoryBlock masterDirectoryBlock() const { return masterDirectoryBlock_; }

    // ---- Master directory block properties ----------------------------------
    uint16_t mdbSig() const;
    void setMdbSig(uint16_t value);
    std::optional<HostDate> creationDate() const;
    void setCreationDate(std::optional<HostDate> value);
    std::optional<HostDate> modificationDate() const;
    void setModificationDate(std::optional<HostDate> value);
    uint16_t mdbAttributes() const;
    void setMdbAttributes(uint16_t value);
    uint16_t numberOfFilesInRootFolder() const;
    void setNumberOfFilesInRootFolder(uint16_t value);
    uint16_t firstVBMBlock() const;
    void setFirstVBMBlock(uint16_t value);
    uint16_t numberOfAllocationBlocks() const;
    void setNumberOfAllocationBlocks(uint16_t value);
    // drAlBlkSiz, all 32 bits: volumes beyond 4 GiB have blocks of 64 KiB and more.
    uint32_t allocationBlockSize() const;
    void setAllocationBlockSize(uint32_t value);
    uint32_t clumpSize() const;
    void setClumpSize(uint32_t value);
    uint16_t firstAllocationBlock() const;
    void setFirstAllocationBlock(uint16_t value);
    uint32_t nextUnusedCNID() const;
    void setNextUnusedCNID(uint32_t value);
    uint16_t numberOfUnusedAllocationBlocks() const;
    void setNumberOfUnusedAllocationBlocks(uint16_t value);
    std::string volumeName() const;
    void setVolumeName(const std::string& value);
    std::optional<HostDate> backupDate() const;
    void setBackupDate(std::optional<HostDate> value);
    uint32_t writeCount() const;
    void setWriteCount(uint32_t value);
    uint32_t clumpSizeForExtentsFile() const;
    void setClumpSizeForExtentsFile(uint32_t value);
    uint32_t clumpSizeForCatalogFile() const;
    void setClumpSizeForCatalogFile(uint32_t value);
    uint16_t numberOfFoldersInRootFolder() const;
    void setNumberOfFoldersInRootFolder(uint16_t value);
    uint32_t numberOfFilesInVolume() const;
    void setNumberOfFilesInVolume(uint32_t value);
    uint32_t numberOfFoldersInVolume() const;
    void setNumberOfFoldersInVolume(uint32_t value);
    uint32_t sizeOfExtentsFile() const;
    void setSizeOfExtentsFile(uint32_t value);
    // The three extent descriptors of the MDB's extent record (a copy).
    HFSExtentRecord extentsRecordForExtentsFile() const;
    void setExtentsRecordForExtentsFile(const HFSExtentRecord& value);
    uint32_t sizeOfCatalogFile() const;
    void setSizeOfCatalogFile(uint32_t value);
    HFSExtentRecord extentsRecordForCatalogFile() const;
    void setExtentsRecordForCatalogFile(const HFSExtentRecord& value);

    // ---- Volume attribute flags (bits of drAtrb) -----------------------------
    bool isHardwareLocked() const;
    void setHardwareLocked(bool value);
    bool isUnmounted() const;
    void setUnmounted(bool value);
    bool badBlocksAreSpared() const;
    void setBadBlocksAreSpared(bool value);
    bool noCacheRequired() const;
    void setNoCacheRequired(bool value);
    bool hasReusedIDs() const;
    void setHasReusedIDs(bool value);
    bool isInconsistent() const;
    void setInconsistent(bool value);
    bool isSoftwareLocked() const;
    void setSoftwareLocked(bool value);

    // ---- B-tree node sizes (nodeSize of the header records) ------------------
    uint16_t catalogNodeSize() const { return catalogHeader_.nodeSize; }
    void setCatalogNodeSize(uint16_t value) { catalogHeader_.nodeSize = value; }
    uint16_t extentsNodeSize() const { return extentsHeader_.nodeSize; }
    void setExtentsNodeSize(uint16_t value) { extentsHeader_.nodeSize = value; }

    // Every file gets a file thread record as well as every folder.
    bool shouldCreateThreadRecordsForFiles() const { return true; }

    // ---- Reading a volume (HFSPartitionReader.cpp) ----------------------------
    // MDB, volume bitmap, then the catalog and extents trees.
    [[nodiscard]] bool readHFSVolumeWithError(Error* error = nullptr);
    // Header node, allocation map and root node of tree 3 or 4.
    [[nodiscard]] bool loadBTreeWithID(uint64_t treeID, Error* error = nullptr);
    // The tree's allocation map: the header node's map record (`bytes`) continued
    // by the map records of the map nodes chained from `headerDescription.fLink`.
    [[nodiscard]] bool loadBTreeMap(Bytes& map, std::span<const uint8_t> bytes, uint64_t treeID,
                                    const BTNodeDescriptor& headerDescription, const BTHeaderRec& headerRecord,
                                    uint64_t& mapLength, Error* error = nullptr);
    // Byte offset of a node from the start of the volume (add offset() to seek).
    [[nodiscard]] bool getOffset(uint64_t& offset, uint64_t treeID, uint32_t nodeNumber,
                                 Error* error = nullptr) const;
    [[nodiscard]] bool getOffsetForCatalogNodeNumber(uint64_t& offset, uint32_t nodeNumber,
                                                     Error* error = nullptr) const;
    [[nodiscard]] bool getOffsetForExtentsNodeNumber(uint64_t& offset, uint32_t nodeNumber,
                                                     Error* error = nullptr) const;
    [[nodiscard]] bool getNodeSize(uint16_t& nodeSize, uint64_t treeID, Error* error = nullptr) const;
    [[nodiscard]] bool getBTreeHeader(BTHeaderRec& header, uint64_t treeID, Error* error = nullptr) const;
    // `map` points into the partition's own buffer (null when the tree has none).
    [[nodiscard]] bool getBTreeMap(const uint8_t*& map, uint64_t& length, uint64_t treeID,
                                   Error* error = nullptr) const;
    // ---- Reading forks (HFSPartitionForks.cpp) ---------------------------------
    // Every extent of a fork in file order: the three of its catalog (or MDB)
    // record, then those the extents overflow tree holds. Empty extents are
    // dropped. Fails unless the extents cover `physicalSize` bytes, lie inside
    // the volume and follow each other without a gap.
    [[nodiscard]] std::optional<std::vector<HFSExtentDescriptor>> extentsOfFork(
        uint32_t fileID, HFSForkType fork, const HFSExtentRecord& firstExtents, uint64_t physicalSize,
        Error* error = nullptr) const;
    // Streams the fork's logical bytes to `sink` in pieces of at most 1 MiB;
    // a sink that returns false stops the read, which then fails without an error.
    [[nodiscard]] bool readFork(const HFSCatalogFileRecord& file, HFSForkType fork,
                                const std::function<bool(std::span<const uint8_t>)>& sink,
                                Error* error = nullptr) const;

    // Debugging aid: lists the tree's leaf nodes in the diagnostic log.
    void logLeafNodesForBTree(uint32_t treeID);

    // ---- Building a volume (src/generator/HFSPartition*.cpp) ----------------
    // Generation driver.
    [[nodiscard]] bool generateFromURL(const std::filesystem::path& url, Error* error = nullptr);
    const HFSBuildOptions& buildOptions() const { return buildOptions_; }
    // What a build carries from stage to stage (generator/HFSBuildState.h).
    struct BuildState;
    // Takes the volume name and the root folder's counts from the catalog read back.
    [[nodiscard]] bool readBackRootFolder(Error* error = nullptr);
    // Carries over the dates, attributes and Finder information of a volume
    // the build copies (HFSPartitionGenerator.cpp).
    void keepVolumeFields(const HFSSourceVolume& volume);

    // Blessing: the folder whose CNID goes into drFndrInfo[0] (the one the
    // options name, or the first folder of the root holding a System file and
    // a Finder), and the boot blocks from its System file's 'boot' resource 1.
    [[nodiscard]] bool blessSystemFolder(const std::filesystem::path& url, Error* error = nullptr);

    // Source tree scan: the leaf records of the whole tree, packed into the
    // build's leaf nodes, and the volume's geometry chosen for them.
    [[nodiscard]] bool generateCatalogNodesForURL(const std::filesystem::path& url, Error* error = nullptr);
    // Lists the build's folder `index` and adds its entries.
    [[nodiscard]] bool addLeafNodesForFolderAtURL(size_t index, Error* error = nullptr);

    // File name mapping.
    std::vector<std::shared_ptr<HFSURLToFilenameMapping>> URLToFilenameMappingsForDirectoryContents(
        const std::vector<std::filesystem::path>& contents) const;
    std::string fixUpFilenameForHFS(const std::string& filename, const std::optional<std::string>& suffix) const;
    std::string uniqueFilenameForFilename(const std::string& filename,
                                          const std::set<std::string>& usedFilenames) const;

    // Finder metadata import.
    [[nodiscard]] bool setMetadataForRecord(const std::shared_ptr<HFSCatalogRecord>& record,
                                            const std::filesystem::path& sourceURL, Error* error = nullptr);
    [[nodiscard]] bool setMetadataForFolderRecord(const std::shared_ptr<HFSCatalogFolderRecord>& record,
                                                  const std::filesystem::path& sourceURL, Error* error = nullptr);
    [[nodiscard]] bool setMetadataForFileRecord(const std::shared_ptr<HFSCatalogFileRecord>& record,
                                                const std::filesystem::path& sourceURL, Error* error = nullptr);

    // Allocation block sizing.
    [[nodiscard]] bool calculateAllocationBlockSizeWithLeafNodes(uint64_t leafNodes,
                                                                 const std::filesystem::path& sourceURL,
                                                                 Error* error = nullptr);
    [[nodiscard]] bool getTotalPhysicalSize(uint64_t* totalPhysicalSize, uint64_t blockSize,
                                            const std::filesystem::path& url, Error* error = nullptr);
    uint64_t paddedSize(uint64_t size) const;
    [[nodiscard]] bool getSize(uint64_t& size, uint64_t leafNodes, Error* error = nullptr);

    // Catalog file writer: the build's leaf nodes, the index levels above
    // them, the header and map nodes, written after the forks are placed.
    [[nodiscard]] bool writeCatalogFileForURL(const std::filesystem::path& url, Error* error = nullptr);
    [[nodiscard]] std::optional<Bytes> headerDataWithBTreeID(uint64_t treeID, uint16_t depth,
                                                             uint32_t rootNodeNumber, uint32_t totalNodes,
                                                             uint32_t usedNodes, uint32_t numberOfLeafRecords,
                                                             uint32_t firstLeafNodeNumber,
                                                             uint32_t lastLeafNodeNumber,
                                                             std::optional<Bytes>& mapNodeData,
                                                             Error* error = nullptr);
    [[nodiscard]] std::optional<Bytes> mapNodeDataWithBTreeID(uint64_t treeID, uint64_t remainingNodes,
                                                              uint32_t nodeNumber, uint32_t& totalNodesCreated,
                                                              Error* error = nullptr);

    // Extents file writer.
    [[nodiscard]] std::optional<Bytes> newEmptyBTreeWithID(uint64_t treeID, Error* error = nullptr);
    [[nodiscard]] bool writeExtentsFileForURL(const std::filesystem::path& url, Error* error = nullptr);

    // File data writer.
    // Copies every file's forks from block `startingAtBlockNumber` on, in
    // catalog order, and sets their extents in the build's leaf nodes.
    [[nodiscard]] bool writeFileDataForLeafNodes(uint64_t startingAtBlockNumber, Error* error = nullptr);
    [[nodiscard]] bool writeFile(FileHandle& source, FileHandle& destination, Error* error = nullptr);

    // Nodes loaded below the root nodes, by tree ID and node number. An index
    // record's child is decoded once per open partition, however many records
    // (of however many copies of a damaged tree) point at it, so reading an
    // image costs at most its nodes once. The partition owns them; records
    // look them up here rather than holding them, so that a tree whose
    // pointers loop makes no ownership cycle.
    std::shared_ptr<HFSBTreeNode> loadedNode(uint64_t treeID, uint32_t nodeNumber) const {
        auto it = loadedNodes_.find({treeID, nodeNumber});
        return it == loadedNodes_.end() ? nullptr : it->second;
    }
    void rememberLoadedNode(uint64_t treeID, uint32_t nodeNumber, const std::shared_ptr<HFSBTreeNode>& node) {
        loadedNodes_[{treeID, nodeNumber}] = node;
    }

protected:
    HFSPartition() = default;

private:
    void setAttributeBit(uint16_t mask, bool value);
    std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<HFSBTreeNode>> loadedNodes_;

    // Reading helpers (HFSPartitionReader.cpp).
    [[nodiscard]] bool readBytes(Bytes& out, uint64_t volumeOffset, uint64_t length, Error* error) const;
    [[nodiscard]] bool readBTreeNode(Bytes& out, uint64_t treeID, uint32_t nodeNumber, uint16_t nodeSize,
                                     Error* error) const;
    [[nodiscard]] bool loadBTreeRoot(uint64_t treeID, uint32_t rootNode, Error* error);
    // Every extent of the catalog file (MDB record, then overflow records)
    // into catalogFileExtents_; needs the extents tree loaded.
    [[nodiscard]] bool resolveCatalogFileExtents(Error* error);

protected:
    // ---- Fields, in the order the volume object keeps them -------------------
    // Protected so that tests can make a partition in memory without an image.
    // The CNID the scan of a build gives its next item.
    uint32_t nextCNID_ = 0;
    std::weak_ptr<HFSDiskImage> diskImage_;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
    Bytes volumeBitMap_;
    std::shared_ptr<HFSCatalogNode> rootCatalogNode_;
    std::shared_ptr<HFSExtentsNode> rootExtentsNode_;
    Bytes catalogBitMap_;
    Bytes extentsBitMap_;
    BTHeaderRec catalogHeader_{};
    BTHeaderRec extentsHeader_{};
    HFSMasterDirectoryBlock masterDirectoryBlock_{};
    // All extents of the catalog file when the volume was read; empty while a
    // volume is built, when node location uses the MDB record alone.
    std::vector<HFSExtentDescriptor> catalogFileExtents_;

    // Building a volume: fields the generator adds go below this line.
    HFSBuildOptions buildOptions_;
    std::shared_ptr<BuildState> buildState_;
};

}  // namespace hfs
