// The allocation blocks an extraction has copied out of one volume. In a
// sound HFS volume every allocation block belongs to one fork at most (the
// volume bitmap marks it once); a damaged or hostile catalog can give many
// file records the same extents (cross-linked files), and copying each of
// them would write the same bytes again and again: 500 records sharing one
// extent make an 864 KB image write hundreds of megabytes. So each block is
// claimed by the first fork that reads it, and a later fork that reaches a
// claimed block is refused, with a sentence naming the blocks and the file
// that holds them. The output of an extraction is then bounded by the
// volume's allocation blocks, plus the headers of the files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hfs {
class HFSPartition;
class HFSCatalogFileRecord;
}  // namespace hfs

namespace hfs::detail {

class ExtractBlockClaims {
public:
    // Claims the blocks that reading both forks of `file` touches (those
    // holding its logical bytes). When some are claimed already, nothing is
    // claimed and the reason is returned (a sentence of the text table); a
    // fork whose extents cannot be read claims nothing (its read reports it).
    std::optional<std::string> claim(const HFSPartition& partition, const HFSCatalogFileRecord& file,
                                     const std::string& hfsPath);

private:
    struct Run {
        uint32_t end;    // one past the run's last block
        size_t owner;    // index into owners_
    };
    struct Range {
        uint32_t start, end;
    };
    // The runs of blocks each fork of `file` reads, in file order.
    static std::vector<Range> rangesOf(const HFSPartition& partition, const HFSCatalogFileRecord& file, bool data);
    // The first claimed run that meets [start, end), if any.
    const std::pair<const uint32_t, Run>* overlap(uint32_t start, uint32_t end) const;

    std::map<uint32_t, Run> runs_;  // disjoint claimed runs by first block
    std::vector<std::string> owners_;
};

}  // namespace hfs::detail
