// Writing BinHex 4.0 files (MacEncodedFile.h recognises and reads them;
// BinHex.cpp gives the layout of the text and of the decoded stream).
//
// The writer streams: the header first, then the fork bytes as they come
// (data fork, then resource fork), each fork's CRC put in when its last byte
// has gone by. Runs of four or more equal bytes are packed with the 0x90
// marker; the text is cut into lines of 64 characters.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "macfiles/MacItemInfo.h"

namespace hfs {

class BinHexWriter {
public:
    // Receives the text as it is made; throws (FileHandleException) to stop.
    using Sink = std::function<void(std::span<const uint8_t>)>;

    explicit BinHexWriter(Sink sink) : sink_(std::move(sink)) {}

    // The banner and the header of `item` whose forks have these lengths.
    // False, with nothing written, for a folder, a name of no or more than 63
    // bytes, or a fork longer than HFS allows.
    [[nodiscard]] bool begin(const MacItemInfo& item, uint64_t dataForkLength, uint64_t resourceForkLength);
    // The next bytes of the data fork and then of the resource fork.
    void add(std::span<const uint8_t> bytes);
    // Ends the text; call once every fork byte has been added. False when the
    // forks were shorter or longer than begin() was told.
    [[nodiscard]] bool finish();

private:
    void addStreamBytes(std::span<const uint8_t> bytes);  // the decoded stream, CRCs included
    void addForkByte(uint8_t byte);
    void endForkIfDone();
    void runByte(uint8_t byte);   // run-length layer
    void flushRun();
    void emitByte(uint8_t byte);  // 6-bit layer
    void emitChar(char c);
    void flushText();

    Sink sink_;
    uint64_t dataLength_ = 0, rsrcLength_ = 0, forkBytesSeen_ = 0;
    bool dataCRCWritten_ = false, rsrcCRCWritten_ = false, overrun_ = false;
    uint16_t crc_ = 0;
    int runByte_ = -1;
    unsigned runLength_ = 0;
    uint32_t bits_ = 0;
    int bitCount_ = 0;
    size_t column_ = 0;
    std::string text_;
};

}  // namespace hfs
