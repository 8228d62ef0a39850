// The file-command, upload and download handlers on a real Session, for
// what the black-box runs leave out: every malformed record and its result
// code, and what a new request or the end of the session does to a stream
// still open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Digests.h"
#include "session/ChunkQueue.h"
#include "session/PacketType.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "tests/support/PacketRun.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

// Appends the value with its least significant byte first, one byte per shift, so 0x8003 becomes
// 03 80 00 00. Put64 does the same over eight bytes.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
// Works from the highest byte down so that each shift makes room for the next one. The cast to
// uint8_t is needed because char may be signed, and a byte such as 0x80 would otherwise fill the
// upper bits with ones. There is no bounds check, so at + 4 must not pass the end of b.
uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// Widens each character to a two-byte unit, low byte first, and closes with a zero unit. "f"
// therefore takes 4 bytes and an empty name still takes 2. This holds for ASCII text only, since
// each byte of a longer UTF-8 sequence would become a unit of its own.
Bytes Name(const std::string& text) {
    Bytes b;
    for (char c : text) {
        b.push_back(c);
        b.push_back('\0');
    }
    b.append(2, '\0');
    return b;
}
// The record with its checksum field at `at` filled in (or spoilt).
Bytes Sealed(Bytes b, size_t at, bool spoil = false) {
    // The four bytes of the field are left out of the sum, so what they held before makes no
    // difference and a record can be sealed again after an edit.
    const ExcludedRange field[] = {{at, at + 4}};
    uint32_t crc = RangeChecksum(AsBytes(b), field);
    // One flipped bit is enough to make the stored value differ from the computed one.
    if (spoil) crc ^= 1;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(crc >> (8 * i));
    return b;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The fixed part is 48 bytes: a zero 64-bit field at 0, the folder length at 8, the name length at
// 12, 28 zero bytes, and the checksum at 44. The two names follow without a gap. Both lengths
// count bytes, terminator included.
Bytes UploadRequest(const std::string& folder, const std::string& name, bool spoil = false) {
    const Bytes f = Name(folder), n = Name(name);
    Bytes b;
    Put64(b, 0);
    Put32(b, static_cast<uint32_t>(f.size()));
    Put32(b, static_cast<uint32_t>(n.size()));
    b.append(24 + 4 + 4, '\0');  // three times, attributes, checksum
    return Sealed(b + f + n, 44, spoil);
}

// The fixed part is 32 bytes: the block number at 4, the start offset at 8, the data length at 16,
// the checksum of the data at 20, the overwrite flag at 24 and the checksum of the whole record at
// 28. The data starts at 32.
Bytes UploadBlock(uint32_t number, uint64_t start, const std::string& data, bool overwrite = false,
                  bool spoilRequest = false, bool spoilBlock = false) {
    Bytes b;
    Put32(b, 0);
    Put32(b, number);
    Put64(b, start);
    Put32(b, static_cast<uint32_t>(data.size()));
    // Spoilt before the record is sealed, so the outer checksum still matches and the block is
    // refused for its data alone. spoilRequest does the reverse.
    Put32(b, Checksum(AsBytes(data)) ^ (spoilBlock ? 1u : 0u));
    b.push_back(overwrite ? 1 : 0);
    b.push_back(1);
    b.append(2 + 4, '\0');
    return Sealed(b + data, 28, spoilRequest);
}

Bytes EndRecord(bool spoil = false) {
    Bytes b(8, '\0');
    return Sealed(b, 4, spoil);
}

// The fixed part is 24 bytes: the size at 0, the two name lengths at 8 and 12, the checksum at 16
// and four zero bytes. The names start at 24.
Bytes DownloadRequest(const std::string& folder, const std::string& name, uint64_t size, bool spoil = false) {
    const Bytes f = Name(folder), n = Name(name);
    Bytes b;
    Put64(b, size);
    Put32(b, static_cast<uint32_t>(f.size()));
    Put32(b, static_cast<uint32_t>(n.size()));
    b.append(8, '\0');
    return Sealed(b + f + n, 16, spoil);
}

// Members are destroyed in reverse order, so the session goes first, while the queue and the map
// it was built with and the folder it writes to still exist. Keep session last and dir first.
class FileTransferPacketsTest : public ::testing::Test {
protected:
    PacketOutcome Run(PacketType type, const Bytes& payload) { return RunPacket(session, type, payload, PT_ANY); }
    // Returns 0xFFFF when the reply has the wrong size, so a broken reply cannot pass for result
    // 0. It uses EXPECT because the ASSERT macros do not work in a function that returns a value.
    uint16_t UploadResult(const Bytes& payload) {
        const auto r = Run(PT_FILE_UPLOAD_REQ, payload);
        EXPECT_EQ(r.reply.size(), 48u);
        EXPECT_EQ(r.next, PT_ANY);
        return r.reply.size() == 48 ? Get16(r.reply, 44) : 0xFFFF;
    }

    TempDir dir;
    ChunkQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

TEST_F(FileTransferPacketsTest, MalformedRequestsGetTheirResultCodes) {
    const std::string folder = dir.Str();
    Bytes good = UploadRequest(folder, "f.bin");
    struct Case {
        const char* what;
        PacketType type;
        Bytes payload;
        size_t codeAt;
        uint16_t code;
    };
    // The extra byte is added after sealing, so both the size and the checksum are wrong.
    // Expecting 0x8003 and not 0x8007 shows that the size is judged first.
    Bytes wrongSize = good;
    wrongSize.push_back('x');
    Bytes oddName = good;
    oddName[12] = 3;  // a name length that is not whole units
    oddName = Sealed(oddName.substr(0, oddName.size() - 1), 44);
    const Case cases[] = {
        {"upload request too small", PT_FILE_UPLOAD_REQ, good.substr(0, 47), 44, 0x8003},
        {"upload request of the wrong size", PT_FILE_UPLOAD_REQ, wrongSize, 44, 0x8003},
        {"upload request checksum", PT_FILE_UPLOAD_REQ, UploadRequest(folder, "f.bin", true), 44, 0x8007},
        {"upload request with an empty name", PT_FILE_UPLOAD_REQ, UploadRequest(folder, ""), 44, 0x8003},
        {"upload request with an odd name length", PT_FILE_UPLOAD_REQ, oddName, 44, 0x8003},
        {"upload block too small", PT_FILE_UPLOAD_TRANSF, Bytes(31, '\0'), 8, 0x8003},
        {"upload block of the wrong size", PT_FILE_UPLOAD_TRANSF, UploadBlock(1, 0, "abc") + "x", 8, 0x8003},
        {"upload block request checksum", PT_FILE_UPLOAD_TRANSF, UploadBlock(1, 0, "abc", false, true), 8, 0x8007},
        {"upload end too small", PT_FILE_UPLOAD_END, Bytes(7, '\0'), 4, 0x8003},
        {"upload end checksum", PT_FILE_UPLOAD_END, EndRecord(true), 4, 0x8007},
        {"download request too small", PT_FILE_DOWNLOAD_REQ, Bytes(23, '\0'), 44, 0x8003},
        {"download request of the wrong size", PT_FILE_DOWNLOAD_REQ, DownloadRequest(folder, "f", 1) + "x", 44,
         0x8003},
        {"download request checksum", PT_FILE_DOWNLOAD_REQ, DownloadRequest(folder, "f", 1, true), 44, 0x8007},
        {"download block checksum", PT_FILE_DOWNLOAD_TRANSF, Sealed(Bytes(24, '\0'), 20, true), 16, 0x8007},
        {"download end of the wrong size", PT_FILE_DOWNLOAD_END, EndRecord() + "x", 4, 0x8003},
        {"download end checksum", PT_FILE_DOWNLOAD_END, EndRecord(true), 4, 0x8007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Run(c.type, c.payload);
        // The code takes two bytes, so a code at 44 needs a reply of at least 46. Stopping here
        // keeps Get16 inside the reply.
        ASSERT_GE(r.reply.size(), c.codeAt + 2);
        EXPECT_EQ(Get16(r.reply, c.codeAt), c.code);
        EXPECT_EQ(Get32(r.reply, 0), 0u);  // no magic id before a request was accepted
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// The blocks run on one open upload, so each row depends on those before it. A refused block does
// not move the count on: number 1 is still accepted after the two refusals, and number 2 after the
// repeated 1.
TEST_F(FileTransferPacketsTest, BadBlocksWriteNothingAndMayBeSentAgain) {
    ASSERT_EQ(UploadResult(UploadRequest(dir.Str(), "f.bin")), 0);
    struct Case {
        Bytes block;
        uint16_t code;
        uint32_t number;  // in the reply
    };
    const Case cases[] = {
        {UploadBlock(1, 0, "abc", false, false, true), 0x8008, 0},
        {UploadBlock(2, 0, "abc"), 0x800A, 0},
        {UploadBlock(1, 0, "abc"), 0, 1},
        {UploadBlock(1, 3, "def"), 0x800A, 0},  // repeated
        {UploadBlock(2, 0, "def"), 0, 2},        // the offset field is not used: appended
        {UploadBlock(3, 77, "ghi"), 0, 3},
    };
    for (const Case& c : cases) {
        const auto r = Run(PT_FILE_UPLOAD_TRANSF, c.block);
        ASSERT_EQ(r.reply.size(), 12u);
        EXPECT_EQ(Get16(r.reply, 8), c.code);
        EXPECT_EQ(Get32(r.reply, 4), c.number);
    }
    const auto end = Run(PT_FILE_UPLOAD_END, EndRecord());
    ASSERT_EQ(end.reply.size(), 8u);
    EXPECT_EQ(Get32(end.reply, 4), 0u);
    // Nine bytes in a row, although the accepted blocks named the offsets 0, 0 and 77. Seeking to
    // them would have overwritten "abc" or left a gap.
    EXPECT_EQ(ReadAll(dir.Path() / "f.bin"), "abcdefghi");
}

// A new request, or the end of the session, ends an overwrite that was not
// finished: its temporary file goes, the original stays, and no block of
// the next transfer reaches the earlier file.
TEST_F(FileTransferPacketsTest, UnfinishedOverwriteEndsWithTheNextRequestOrTheSession) {
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // the first request.
    std::ofstream(dir.Path() / "a.bin") << "original a";
    // Directory order is unspecified, so the names are sorted before they are compared.
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        // The inner block exists for its closing brace, where the session is destroyed with its
        // overwrite still open.
        Session other{queue, sessions, [] { return 0; }};
        ASSERT_EQ(Get16(RunPacket(other, PT_FILE_UPLOAD_REQ, UploadRequest(dir.Str(), "a.bin"), PT_ANY).reply, 44), 0);
        ASSERT_EQ(Get16(RunPacket(other, PT_FILE_UPLOAD_TRANSF, UploadBlock(1, 0, "new", true), PT_ANY).reply, 8), 0);
        EXPECT_EQ(files().size(), 2u);  // the original and the temporary file
    }
    EXPECT_EQ(files(), std::vector<std::string>{"a.bin"});

    ASSERT_EQ(UploadResult(UploadRequest(dir.Str(), "a.bin")), 0);
    ASSERT_EQ(Get16(Run(PT_FILE_UPLOAD_TRANSF, UploadBlock(1, 0, "new", true)).reply, 8), 0);
    ASSERT_EQ(UploadResult(UploadRequest(dir.Str(), "b.bin")), 0);
    // This also shows that accepting the request for b.bin does not create that file yet.
    EXPECT_EQ(files(), std::vector<std::string>{"a.bin"});
    // Block number 1 is accepted again, because a new request starts the count afresh.
    ASSERT_EQ(Get16(Run(PT_FILE_UPLOAD_TRANSF, UploadBlock(1, 0, "bee")).reply, 8), 0);
    EXPECT_EQ(Get32(Run(PT_FILE_UPLOAD_END, EndRecord()).reply, 4), 0u);
    EXPECT_EQ(ReadAll(dir.Path() / "a.bin"), "original a");
    EXPECT_EQ(ReadAll(dir.Path() / "b.bin"), "bee");
}

TEST_F(FileTransferPacketsTest, FileCommandRefusesMalformedNamesWithoutTouchingTheFileSystem) {
    // Without flags the checksum stands at 12 and the names start at 16. With flags, these take
    // the place at 12 and push the checksum to 16 and the names to 20.
    auto command = [](uint32_t id, const Bytes& first, const Bytes& second, std::optional<uint32_t> flags) {
        Bytes b;
        Put32(b, id);
        Put32(b, static_cast<uint32_t>(first.size()));
        Put32(b, static_cast<uint32_t>(second.size()));
        if (flags) Put32(b, *flags);
        Put32(b, 0);
        return Sealed(b + first + second, flags ? 16 : 12);
    };
    const fs::path made = dir.Path() / "made";
    const Bytes path = Name(made.string());
    struct Case {
        const char* what;
        Bytes payload;
        uint32_t result;
    };
    std::ofstream(dir.Path() / "f") << "x";
    // The substr calls keep the folder and its slash but drop the terminator, so that a bad unit
    // and "x" can follow. The bytes 3D D8 form the unit 0xD83D, a high surrogate with no low one
    // after it.
    const Case cases[] = {
        {"length 1", command(3, Bytes(1, 'a'), "", std::nullopt), 0},
        {"lone high surrogate", command(3, Name(dir.Str() + "/").substr(0, 2 * dir.Str().size() + 2) +
                                               std::string("\x3d\xd8", 2) + Name("x"), "", std::nullopt), 0},
        {"zero unit inside", command(3, Name(dir.Str() + "/").substr(0, 2 * dir.Str().size() + 2) +
                                            std::string("\0\0", 2) + Name("x"), "", std::nullopt), 0},
        {"rename without a second name", command(2, Name((dir.Path() / "f").string()), "", std::nullopt), 0},
        {"long form sets the bits of its flags", command(7, Name((dir.Path() / "f").string()), "", 0640u), 1},
        {"new folder", command(3, path, "", std::nullopt), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Run(PT_FILE_SYS_CMDS, c.payload);
        ASSERT_EQ(r.reply.size(), 4u);
        EXPECT_EQ(Get32(r.reply, 0), c.result);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() / "f").c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits, so the file must
    // have exactly the flags sent.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(dir.Path() / "x"));
}

}  // namespace
