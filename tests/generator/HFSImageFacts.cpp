/*
 * Loads an image file into memory, copies figures from its MDB and B-tree headers into the
 * caller's struct, and collects a line for each departure from the expected layout. The MDB has to
 * load first: layout checks and node lookups take the allocation block size and start from it. A
 * node is found by walking a tree file's extents, and chains are followed from node to node by
 * forward link. Problems are gathered rather than thrown, so one run can report several; a missing
 * MDB ends the run at once.
 */
#include "HFSImageFacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

// An empty span counts as zero, which is what a volume with no leftover sectors needs.
bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Owns the image bytes; the spans its methods hand out point into them and last no longer than the
// reader.
class FactReader {
public:
    explicit FactReader(Bytes image) : image_(std::move(image)) {}

    std::vector<std::string> run(HFSImageFacts& facts) {
        // Three sectors is the least that keeps the later subtractions of one and two sectors from
        // wrapping below zero.
        if (image_.size() < 3 * kHFSSectorSize || !HFSSerialization::loadMDB(mdb_, bytes(kHFSMDBOffset, kHFSMDBSize)))
            return {"no MDB"};
        facts.blockSize = mdb_.drAlBlkSiz;
        facts.blocks = mdb_.drNmAlBlks;
        facts.firstAllocationBlock = mdb_.drAlBlSt;
        facts.files = mdb_.drFilCnt;
        // The MDB's folder count leaves out the root, so an empty volume gives 1 here.
        facts.folders = mdb_.drDirCnt + 1;
        checkLayout(facts);
        BTHeaderRec extents{};
        if (!header(mdb_.drXTExtRec, extents)) fail("extents tree has no header node");
        else if (extents.treeDepth != 0 || extents.rootNode != 0 || extents.leafRecords != 0) fail("extents tree not empty");
        readCatalog(facts);
        return problems_;
    }

private:
    template <typename... Args>
    void fail(fmt::format_string<Args...> format, Args&&... args) {
        problems_.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // The range is checked before subspan, which must not be called out of bounds; a range that
    // does not fit gives an empty span.
    std::span<const uint8_t> bytes(uint64_t offset, uint64_t length) const {
        if (!rangeFits(image_.size(), offset, length)) return {};
        return std::span<const uint8_t>(image_).subspan(offset, length);
    }

    void checkLayout(HFSImageFacts& facts) {
        // The allocation area takes every whole block before the alternate MDB;
        // what is left over (less than a block) is zero.
        const uint64_t areaEnd = uint64_t{mdb_.drAlBlSt} * kHFSSectorSize + uint64_t{mdb_.drAlBlkSiz} * mdb_.drNmAlBlks;
        // The order matters: the size is shown to reach areaEnd plus two sectors before that sum
        // is subtracted from it unsigned. A leftover of 0 to drAlBlkSiz - 1 bytes passes; a whole
        // block or more means the area stopped short.
        if (image_.size() % kHFSSectorSize != 0 || image_.size() < areaEnd + 2 * kHFSSectorSize ||
            image_.size() - 2 * kHFSSectorSize - areaEnd >= mdb_.drAlBlkSiz)
            fail("image is {} bytes, its allocation area ends at {}", image_.size(), areaEnd);
        else if (!allZero(bytes(areaEnd, image_.size() - 2 * kHFSSectorSize - areaEnd)))
            fail("the sectors after the allocation area are not zero");
        facts.imageBytes = image_.size();
        facts.freeBlocks = mdb_.drFreeBks;
        facts.clumpSize = mdb_.drClpSiz;
        facts.catalogClumpSize = mdb_.drCTClpSiz;
        facts.extentsClumpSize = mdb_.drXTClpSiz;
        if (!allZero(bytes(0, kHFSMDBOffset))) fail("boot blocks not zero");
        if (!allZero(bytes(kHFSMDBOffset + kHFSMDBSize, kHFSSectorSize - kHFSMDBSize))) fail("MDB tail not zero");
        if (!allZero(bytes(image_.size() - kHFSSectorSize, kHFSSectorSize))) fail("last sector not zero");
        auto primary = bytes(kHFSMDBOffset, kHFSSectorSize);
        auto alternate = bytes(image_.size() - 2 * kHFSSectorSize, kHFSSectorSize);
        // Both ends are passed so that spans of different length compare unequal.
        if (!std::equal(primary.begin(), primary.end(), alternate.begin(), alternate.end())) fail("alternate MDB differs");
        if ((mdb_.drAtrb & 0x0100) == 0) fail("volume not marked unmounted");
    }

    // Node `number` of the B-tree file held in `extents`; empty outside the file or the image.
    std::span<const uint8_t> node(const HFSExtentRecord& extents, uint32_t number) const {
        // Becomes relative to each extent in turn. With 512-byte nodes and 1024-byte blocks, node
        // 5 starts at 2560; a first extent of 2 blocks takes off 2048, leaving 512 into the
        // second. An empty descriptor has length 0 and is passed over.
        uint64_t offset = uint64_t{number} * kHFSNodeSize;
        for (const HFSExtentDescriptor& e : extents) {
            const uint64_t length = uint64_t{e.blockCount} * mdb_.drAlBlkSiz;
            if (offset < length)
                return bytes(uint64_t{mdb_.drAlBlSt} * kHFSSectorSize + uint64_t{e.startBlock} * mdb_.drAlBlkSiz + offset,
                             kHFSNodeSize);
            offset -= length;
        }
        return {};
    }

    // A descriptor that does not load gives 0, the same as the end of a chain, so a walk stops
    // there.
    uint32_t forwardLink(const HFSExtentRecord& extents, uint32_t number) const {
        BTNodeDescriptor descriptor{};
        return HFSSerialization::loadNodeDescriptor(descriptor, node(extents, number)) ? descriptor.fLink : 0;
    }

    // The emptiness test comes first because subspan needs the node to hold at least a descriptor.
    bool header(const HFSExtentRecord& extents, BTHeaderRec& out) const {
        auto headerNode = node(extents, 0);
        return !headerNode.empty() && HFSSerialization::loadBTreeHeader(out, headerNode.subspan(kBTNodeDescriptorSize));
    }

    // The map chain and the leaf chain are followed by their forward links, at
    // most totalNodes steps each.
    void readCatalog(HFSImageFacts& facts) {
        BTHeaderRec h{};
        if (!header(mdb_.drCTExtRec, h)) return fail("catalog has no header node");
        facts.catalogTotalNodes = h.totalNodes;
        facts.catalogFreeNodes = h.freeNodes;
        BTHeaderRec x{};
        if (header(mdb_.drXTExtRec, x)) facts.extentsTotalNodes = x.totalNodes;
        facts.catalogDepth = h.treeDepth;
        // Starts from the header node's own link, so the header is not counted. The cap by
        // totalNodes ends the walk if damaged links form a ring.
        for (uint32_t next = forwardLink(mdb_.drCTExtRec, 0); next != 0 && facts.catalogMapNodes < h.totalNodes;
             next = forwardLink(mdb_.drCTExtRec, next))
            ++facts.catalogMapNodes;
        for (uint32_t next = h.firstLeafNode; next != 0 && facts.leafNodes < h.totalNodes;
             next = forwardLink(mdb_.drCTExtRec, next))
            ++facts.leafNodes;
    }

    Bytes image_;
    HFSMasterDirectoryBlock mdb_{};
    std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> readImageFacts(const std::filesystem::path& image, HFSImageFacts& facts) {
    // The chain counts are built by incrementing, so values left from an earlier call would be
    // added to.
    facts = HFSImageFacts{};
    return FactReader(readFile(image)).run(facts);
}

}  // namespace hfs::test
