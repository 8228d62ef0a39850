// fuzz-links: vlm_session
// The file-transfer records as a session reads them: the file command
// (parsed only: carrying it out would delete and rename the fuzzer's
// paths), the download request, transfer and end, the upload transfer and
// end (no upload is armed, so nothing is written; the upload request is
// not run, as it makes the folders and files it names), the viewer's UTF-16
// names and the listing request's folder. Input: records, each an operation
// byte and its bytes. Besides raw records, operations build a file command
// and a download request with a right checksum from the bytes, so that the
// fuzzer gets past the checksum; a command built from well-formed names
// must parse to them. A built download request names a file in a scratch
// folder, which is all it reads.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/FileUtils.h"
#include "common/LittleEndian.h"
#include "session/ChunkQueue.h"
#include "session/files/FileCommandPacket.h"
#include "session/files/FileDownloadRequestPacket.h"
#include "session/files/FileListing.h"
#include "session/files/FileTransferRecord.h"
#include "session/PacketFactory.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::filesystem::path g_folder;

class DiscardQueue : public ChunkQueue {
public:
    void Push(const uint8_t*, size_t) override {}
};

// A name as the viewer sends it: UTF-16LE with its terminating unit.
std::vector<uint8_t> ViewerName(std::string_view name) {
    std::vector<uint8_t> out;
    for (const char c : name) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// What the daemon makes of such a name: every unit below 0x100 is the
// Latin-1 character of that number, in UTF-8.
std::string Latin1ToUtf8(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

void BuiltCommand(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint32_t command = in.Byte() % 10;
    const bool longHeader = in.Byte() & 1;
    const uint32_t flags = in.U32();
    const std::string first(in.Bytes(in.Byte()));
    const std::string second(in.Rest());
    const std::vector<uint8_t> a = ViewerName(first);
    const std::vector<uint8_t> b = second.empty() ? std::vector<uint8_t>{} : ViewerName(second);
    const size_t header = longHeader ? FileCommandPacket::kLongHeaderSize : FileCommandPacket::kShortHeaderSize;
    std::vector<uint8_t> record(header);
    StoreLe32(record.data(), command);
    StoreLe32(record.data() + 4, static_cast<uint32_t>(a.size()));
    StoreLe32(record.data() + 8, static_cast<uint32_t>(b.size()));
    if (longHeader) StoreLe32(record.data() + 12, flags);
    Append(record, a);
    Append(record, b);
    StoreLe32(record.data() + header - 4, RecordChecksum(record.data(), record.size(), header - 4));
    FileCommandPacket::CommandRecord parsed;
    const bool ok = FileCommandPacket::ParseCommand(record.data(), record.size(), parsed);
    const bool needsSecond = command == FileCommandPacket::kRename || command == FileCommandPacket::kMove;
    const bool wellFormed = !first.empty() && first.find('\0') == std::string::npos &&
                            second.find('\0') == std::string::npos && (!needsSecond || !second.empty());
    FUZZ_CHECK(ok == wellFormed);
    if (ok) {
        FUZZ_CHECK(parsed.command == command && parsed.flags == (longHeader ? flags : 0));
        FUZZ_CHECK(parsed.first == ToLocalPath(Latin1ToUtf8(first)) &&
                   parsed.second == ToLocalPath(Latin1ToUtf8(second)));
    }
}

std::vector<uint8_t> BuiltDownloadRequest(std::string_view bytes) {
    FuzzReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint64_t fileSize = in.U32();
    const std::vector<uint8_t> folder = ViewerName(g_folder.string());
    const std::vector<uint8_t> name = ViewerName(in.Rest());
    std::vector<uint8_t> record(FileDownloadRequestPacket::kHeaderSize);
    StoreLe64(record.data(), fileSize);
    StoreLe32(record.data() + 8, static_cast<uint32_t>(folder.size()));
    StoreLe32(record.data() + 12, static_cast<uint32_t>(name.size()));
    Append(record, folder);
    Append(record, name);
    const size_t at = FileDownloadRequestPacket::kCrcOffset;
    StoreLe32(record.data() + at, RecordChecksum(record.data(), record.size(), at));
    return record;
}

// A transfer record with its checksum at `at` made right.
std::vector<uint8_t> Sealed(std::string_view bytes, size_t at) {
    std::vector<uint8_t> record(bytes.begin(), bytes.end());
    if (record.size() >= at + 4) StoreLe32(record.data() + at, RecordChecksum(record.data(), record.size(), at));
    return record;
}

void RemoveFolder() { std::filesystem::remove_all(g_folder); }

}  // namespace

extern "C" void FuzzTargetSetUp() {
    char path[] = "/tmp/vlm-fuzz-files-XXXXXX";
    FUZZ_CHECK(mkdtemp(path) != nullptr);
    g_folder = path;
    std::atexit(RemoveFolder);
    std::ofstream(g_folder / "a.txt") << "some file bytes\n";
    std::ofstream(g_folder / "empty");
    std::filesystem::create_directory(g_folder / "sub");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    DiscardQueue queue;
    SessionsMap sessions;
    Session session(queue, sessions, [] { return 0; });

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const std::string_view bytes = in.Record();
        PacketType type = PT_ANY;
        std::vector<uint8_t> payload(bytes.begin(), bytes.end());
        switch ((op & 15) % 11) {
            case 0: {
                FileCommandPacket::CommandRecord record;
                (void)FileCommandPacket::ParseCommand(payload.data(), payload.size(), record);
                continue;
            }
            case 1: BuiltCommand(bytes); continue;
            case 2: {
                std::string name;
                const bool ok = DecodeViewerName(payload.data(), static_cast<uint32_t>(payload.size()), op & 16, name);
                if (ok) {
                    // One to three UTF-8 bytes a unit (a pair of units gives
                    // four), no zero byte, and nothing the decoder did not
                    // take from the units before the terminator.
                    const size_t units = payload.empty() ? 0 : payload.size() / 2 - 1;
                    FUZZ_CHECK(name.size() >= units && name.size() <= 3 * units);
                    FUZZ_CHECK(name.find('\0') == std::string::npos);
                }
                continue;
            }
            case 3:
                (void)FolderOfMaskedRequest(bytes);
                (void)EscapeAttribute(bytes);
                continue;
            case 4: type = PT_FILE_DOWNLOAD_REQ; break;
            case 5: type = PT_FILE_DOWNLOAD_REQ; payload = BuiltDownloadRequest(bytes); break;
            case 6: type = PT_FILE_DOWNLOAD_TRANSF; break;
            case 7: type = PT_FILE_DOWNLOAD_TRANSF; payload = Sealed(bytes, 20); break;
            case 8: type = PT_FILE_DOWNLOAD_END; payload = (op & 16) ? Sealed(bytes, 4) : payload; break;
            case 9: type = PT_FILE_UPLOAD_TRANSF; payload = (op & 16) ? Sealed(bytes, 28) : payload; break;
            default: type = PT_FILE_UPLOAD_END; payload = (op & 16) ? Sealed(bytes, 4) : payload; break;
        }
        std::unique_ptr<IPacket> packet = MakePacket(session, type, std::move(payload));
        if (!packet) continue;
        std::vector<uint8_t> reply;
        PacketType expected = PT_ANY;
        packet->Process(reply, expected);
    }
    return 0;
}
