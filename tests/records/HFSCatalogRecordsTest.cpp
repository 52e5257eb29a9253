// The catalog record family: keys made from host names, the encoded bytes of
// each record kind, the item-level properties and the descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree/HFSCatalogLeafNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogIndexRecord.h"
#include "records/HFSCatalogThreadRecord.h"
#include "support/QWDiagnosticLog.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

// Joins the pieces in order, so an expected record can be written as header bytes, text and zero
// fill, each in its own form.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The size test must come first: with a tail longer than the text, the unsigned subtraction would
// wrap to a huge position. Descriptions are checked by their ends because the tests leave the hex
// value after the class name open.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One name and the key it must give. keyLength is the value of the key's length byte, which
// doesn't count itself; encodedLength is the whole key in bytes, with the length byte and any pad
// to an even size.
struct KeyCase {
    const char* label;
    std::string name;
    bool padToFull;
    unsigned keyLength;
    uint64_t encodedLength;
    std::string readBack;
};

class KeyWithFilenameTest : public testing::TestWithParam<KeyCase> {};

// The records here have no node, which is enough for encoding and naming. The length is asked for
// twice, as a number and as the size of the real bytes, so that the two can't drift apart.
TEST_P(KeyWithFilenameTest, GivesKeyLengthAndEncodedLength) {
    const KeyCase& c = GetParam();
    const HFSCatalogKey key = HFSCatalogRecord::keyWithFilename(c.name, 2, c.padToFull);
    EXPECT_EQ(key.keyLength, c.keyLength);
    EXPECT_EQ(key.reserved, 0);
    // The braces hand EXPECT_EQ a copy, as it takes its arguments by reference.
    EXPECT_EQ(uint32_t{key.parentID}, 2u);
    auto record = HFSCatalogRecord::recordWithNode(nullptr, key, 0);
    EXPECT_EQ(record->lengthOfDataRepresentation(), c.encodedLength);
    EXPECT_EQ(record->dataRepresentationWithError()->size(), c.encodedLength);
    EXPECT_EQ(record->name(), c.readBack);
}

// A key length is 6 (reserved byte, four-byte parent ID, name length byte) plus the name: "Read
// Me" gives 13, or 14 bytes with the length byte. "Test" gives 10, so 11 bytes grow to 12. A full
// key counts all 31 name bytes, 37 and 38, whatever the name. The last case is one character that
// Mac Roman lacks: the name becomes empty, 6 and 8. Labels become test names, so they must be
// unique and stick to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Names, KeyWithFilenameTest,
    testing::Values(KeyCase{"SevenBytes", "Read Me", false, 13, 14, "Read Me"},
                    KeyCase{"PaddedToFull", "Read Me", true, 37, 38, "Read Me"},
                    KeyCase{"FourBytesGetAPadByte", "Test", false, 10, 12, "Test"},
                    KeyCase{"CutTo31Bytes", std::string(40, 'x'), false, 37, 38, std::string(31, 'x')},
                    KeyCase{"ColonReadsBack", "a:b", false, 9, 10, "a:b"},
                    KeyCase{"NotMacRoman", "\xE6\xBC\xA2", false, 6, 8, ""}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.label); });

TEST(HFSCatalogRecordTest, ColonIsStoredAsSlash) {
    const HFSCatalogKey key = HFSCatalogRecord::keyWithFilename("a:b", 2, false);
    // nodeName starts with the length byte, so index 2 is the second character, where the colon
    // was.
    EXPECT_EQ(key.nodeName[2], '/');
}

// setName changes the name and its own length byte but not the key length: "Doc" gave 6 + 3 = 9,
// and 9 it stays, though a key made from "Documents" would have 15. The name still reads back
// whole, since it doesn't depend on the key length.
TEST(HFSCatalogRecordTest, SettingALongerNameKeepsKeyLength) {
    auto record = HFSCatalogRecord::recordWithNode(nullptr, HFSCatalogRecord::keyWithFilename("Doc", 2, false), 0);
    record->setName("Documents");
    EXPECT_EQ(record->keyLength(), 9);
    EXPECT_EQ(record->name(), "Documents");
}

TEST(HFSCatalogRecordTest, DescriptionShowsParentAndName) {
    auto record = HFSCatalogRecord::recordWithNode(nullptr, HFSCatalogRecord::keyWithFilename("Docs", 2, false), 0);
    const std::string text = record->description();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("HFSCatalogRecord 0x", 0), 0u) << text;
    EXPECT_TRUE(endsWith(text, ": 0x2 Docs")) << text;
}

// The base class stands for no record kind: asking for its bytes must give an empty result and
// fill the error, and asking for a child must give null.
TEST(HFSBTreeRecordTest, BaseHasNoEncodingAndNoChild) {
    auto record = HFSBTreeRecord::recordWithNode(nullptr);
    Error error;
    EXPECT_FALSE(record->dataRepresentationWithError(&error));
    EXPECT_EQ(error.description, QWLocalizedText("Abstract Superclass"));
    EXPECT_EQ(record->childNode(), nullptr);
}

TEST(HFSCatalogIndexRecordTest, PointsAtTheChildWithAPaddedKey) {
    auto child = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    child->setNodeNumber(5);
    // The index record takes its key from a record of the child, so the child needs one before the
    // next call.
    ASSERT_TRUE(child->addRecord(HFSCatalogFolderRecord::recordWithNode(child, "Test", 16, 2)));
    auto index = HFSCatalogIndexRecord::indexRecordWithNode(nullptr, child);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->keyLength(), 37);
    EXPECT_EQ(index->pointer(), 5u);
    // 38 bytes of padded key and a four-byte node number make 42.
    EXPECT_EQ(index->lengthOfDataRepresentation(), 42u);
    // In order: key length 37, the reserved byte, parent 2, name length 4, the name, 27 zeros that
    // fill it up to 31 bytes, and node number 5 with the high byte first.
    const Bytes expected = concat({{0x25, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04}, ascii("Test"), Bytes(27, 0),
                                   {0x00, 0x00, 0x00, 0x05}});
    EXPECT_EQ(*index->dataRepresentationWithError(), expected);
    EXPECT_TRUE(endsWith(index->description(), "0x2 Test -> 0x5")) << index->description();
}

// A child without records has no key to copy, so no index record is made. The 0 is the argument
// the message must carry for this child, which was never given a number.
TEST(HFSCatalogIndexRecordTest, EmptyChildIsRefused) {
    auto child = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    Error error;
    EXPECT_FALSE(HFSCatalogIndexRecord::indexRecordWithNode(nullptr, child, &error));
    EXPECT_EQ(error.description, QWLocalizedText("EMPTY_CHILD_NODE", 0));
}

// The key of "Docs" has length 10 and takes 11 bytes, padded to 12; with the 70-byte folder body
// that makes 82.
TEST(HFSCatalogFolderRecordTest, NewFolderRecordBytes) {
    auto record = HFSCatalogFolderRecord::recordWithNode(nullptr, "Docs", 16, 2);
    EXPECT_EQ(record->keyLength(), 10);
    EXPECT_EQ(record->lengthOfDataRepresentation(), 82u);
    // The test can't know the creation time beforehand. It checks that the three dates agree and
    // aren't zero, then copies the value into the expected body.
    const HFSCatalogFolder body = record->folderDescriptor();
    EXPECT_EQ(body.createDate, body.modifyDate);
    EXPECT_EQ(body.createDate, body.backupDate);
    EXPECT_NE(body.createDate, 0u);
    // The braces zero every field, so whatever isn't set below must be zero in the new record too.
    HFSCatalogFolder expectedBody{};
    expectedBody.recordType = kHFSFolderRecord;
    expectedBody.folderID = 16;
    expectedBody.createDate = expectedBody.modifyDate = expectedBody.backupDate = body.createDate;
    const Bytes expected = concat({HFSSerialization::dataFromCatalogKey(record->key()),
                                   HFSSerialization::dataFromFolderRecord(expectedBody)});
    EXPECT_EQ(*record->dataRepresentationWithError(), expected);
    // The folder type is 256, 0x0100, stored high byte first.
    EXPECT_EQ(expected[12], 0x01);  // the body starts at byte 12
    EXPECT_TRUE(record->isDirectory() && record->isFileSystemObject() && !record->isLeaf());
    EXPECT_EQ(record->cnid(), 16u);
    EXPECT_TRUE(endsWith(record->description(), ": 0x2 Docs (ID 0x10)")) << record->description();
}

// The name comes from the last part of the path, while the whole path is kept as the local URL.
TEST(HFSCatalogFolderRecordTest, PropertiesKeepTheirFieldWidths) {
    auto record = HFSCatalogFolderRecord::recordWithNode(nullptr, std::filesystem::path("/tmp/x/Docs"), 16, 2);
    EXPECT_EQ(record->name(), "Docs");
    EXPECT_EQ(record->localURL(), std::filesystem::path("/tmp/x/Docs"));
    record->setNumberOfChildren(70000);
    // The count is held in 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(record->numberOfChildren(), 4464u);
    HFSCatalogFolder body = record->folderDescriptor();
    // 0x0300 is the type of a folder thread. Setting a whole descriptor must not turn the record
    // into another kind, so the type is put back.
    body.recordType = 0x0300;
    record->setFolderDescriptor(body);
    EXPECT_EQ(record->recordType(), kHFSFolderRecord);
    record->setScrollPosition({0x1234, 0x5678});
    record->setPutAwayFolderID(-2);
    const Bytes data = *record->dataRepresentationWithError();
    // The key takes 12 bytes, so the body offsets follow it. The scroll position fills body bytes
    // 38 to 41, two bytes a coordinate; the put-away ID ends at byte 53, and -2 is FF FF FF FE.
    EXPECT_EQ(data[12 + 38], 0x12);
    EXPECT_EQ(data[12 + 41], 0x78);
    EXPECT_EQ(data[12 + 53], 0xFE);
}

// Without a node there is no volume to look the children up in. The call must give nothing, report
// exactly one error and leave the stored count as it was.
TEST(HFSCatalogFolderRecordTest, ChildrenWithoutAVolumeAreReported) {
    auto record = HFSCatalogFolderRecord::recordWithNode(nullptr, "Docs", 16, 2);
    record->setNumberOfChildren(3);
    std::vector<Error> reported;
    QWErrorReportScope scope([&](const Error& e) { reported.push_back(e); });
    // Reported errors go to the log as well; an empty sink keeps this expected one out of the test
    // output until the old sink is put back.
    QWLogSink previous = QWSetLogSink([](std::string_view) {});
    EXPECT_FALSE(record->children());
    QWSetLogSink(previous);
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(record->numberOfChildren(), 3u);
}

TEST(HFSCatalogFileRecordTest, NewFileRecordAndFlags) {
    auto record = HFSCatalogFileRecord::recordWithNode(nullptr, "ReadMe", 17, 2);
    EXPECT_EQ(record->keyLength(), 12);
    // Key length 12 makes 13 bytes, padded to 14; the file body adds 102.
    EXPECT_EQ(record->lengthOfDataRepresentation(), 116u);
    EXPECT_FALSE(record->isLocked());
    EXPECT_FALSE(record->hasThreadRecord());
    HFSCatalogFile body = record->fileDescriptor();
    // Bit 0 is the lock and bit 1 the thread flag. Starting from 0x02, locking must give 0x03 and
    // unlocking 0x02 again, so each setter may touch only its own bit.
    body.flags = 0x02;
    body.fileType = 7;
    record->setFileDescriptor(body);
    record->setLocked(true);
    EXPECT_EQ(record->fileDescriptor().flags, 0x03);
    record->setLocked(false);
    EXPECT_EQ(record->fileDescriptor().flags, 0x02);
    record->setHasThreadRecord(false);
    EXPECT_EQ(record->fileDescriptor().flags, 0x00);
    record->setTypeCode(0x54455854);  // TEXT
    const Bytes data = *record->dataRepresentationWithError();
    ASSERT_EQ(data.size(), 116u);
    EXPECT_EQ(Bytes(data.begin() + 14 + 4, data.begin() + 14 + 8), ascii("TEXT"));
    EXPECT_EQ(data[14 + 3], 7);  // fileType carried unchanged
    EXPECT_TRUE(record->isFileSystemObject() && !record->isDirectory() && record->isLeaf());
}

// Each fork has three extents, shown in hex as start and count; unused ones are printed as zeros
// rather than left out.
TEST(HFSCatalogFileRecordTest, DescriptionListsTheExtents) {
    auto record = HFSCatalogFileRecord::recordWithNode(nullptr, "ReadMe", 17, 2);
    record->setDataExtents({HFSExtentDescriptor{5, 3}, {0, 0}, {0, 0}});
    record->setRsrcExtents({HFSExtentDescriptor{8, 1}, {0, 0}, {0, 0}});
    EXPECT_TRUE(endsWith(record->description(),
                         "(ID 0x11) data extents: {0x5 0x3} {0x0 0x0} {0x0 0x0} rsrc extents: {0x8 0x1} {0x0 0x0} "
                         "{0x0 0x0}"))
        << record->description();
}

// A thread is found by the item's own ID, so its key holds 16 and an empty name: length 6, 7
// bytes, padded to 8. The body holds the type, 8 reserved bytes, the parent ID in bytes 10 to 13
// and the name from byte 14 in a fixed 32-byte field, 46 in all.
TEST(HFSCatalogThreadRecordTest, ThreadOfAFolder) {
    auto folder = HFSCatalogFolderRecord::recordWithNode(nullptr, "Docs", 16, 2);
    auto thread = HFSCatalogThreadRecord::threadRecordForRecord(folder);
    ASSERT_TRUE(thread);
    Bytes body(46, 0);
    body[0] = 0x03;
    body[13] = 0x02;
    body[14] = 0x04;
    std::copy_n("Docs", 4, body.begin() + 15);
    const Bytes expected = concat({{0x06, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}, body});
    EXPECT_EQ(*thread->dataRepresentationWithError(), expected);
    EXPECT_EQ(thread->lengthOfDataRepresentation(), 54u);
    EXPECT_EQ(thread->cnid(), 16u);
    // The parent comes from the body; the key's parent field holds the item's own ID, which cnid()
    // gives.
    EXPECT_EQ(thread->parentID(), 2u);
    EXPECT_EQ(thread->name(), "Docs");
    EXPECT_EQ(thread->recordType(), kHFSFolderThreadRecord);
    EXPECT_FALSE(thread->isFileSystemObject());
    EXPECT_TRUE(endsWith(thread->description(), ": 0x10 -> 0x2 Docs")) << thread->description();
}

// Names in threads follow the same rules as names in keys: at most 31 bytes, and a colon stored as
// a slash and turned back on reading.
TEST(HFSCatalogThreadRecordTest, ThreadOfAFileAndLongOrColonNames) {
    auto file = HFSCatalogFileRecord::recordWithNode(nullptr, std::string(40, 'n'), 17, 2);
    auto thread = HFSCatalogThreadRecord::threadRecordForRecord(file);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->recordType(), kHFSFileThreadRecord);
    EXPECT_EQ(thread->name(), std::string(31, 'n'));
    thread->setName("a:b");
    EXPECT_EQ(thread->threadDescriptor().nodeName[2], '/');
    EXPECT_EQ(thread->name(), "a:b");
}

// Only files and folders have threads, so a thread of a thread is refused. Making one directly
// needs a thread type; the plain folder type, 256, is refused and named in the message.
TEST(HFSCatalogThreadRecordTest, RefusesWrongTypes) {
    auto folder = HFSCatalogFolderRecord::recordWithNode(nullptr, "Docs", 16, 2);
    auto thread = HFSCatalogThreadRecord::threadRecordForRecord(folder);
    Error error;
    EXPECT_FALSE(HFSCatalogThreadRecord::threadRecordForRecord(thread, &error));
    EXPECT_EQ(error.description, QWLocalizedText("INAPPROPRIATE_RECORD_TYPE"));
    EXPECT_FALSE(HFSCatalogThreadRecord::recordWithNode(nullptr, kHFSFolderRecord, "Docs", 16, 2, &error));
    EXPECT_EQ(error.description, QWLocalizedText("INVALID_THREAD_TYPE", 256));
}

}  // namespace
}  // namespace hfs
