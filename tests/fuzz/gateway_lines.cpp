// The gateway's line protocol: the lines the gateway reader takes from the
// socket (one line, at most the reader's limit), mixed with the server ids
// a ComServer reply may set at any time. Whatever arrives, every line the
// daemon sends is one line ending in CR LF, and SOPEN carries exactly the
// server id and the session name.

#include <algorithm>

#include "daemon/GatewayConnection.h"
#include "daemon/GatewayServer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void CheckOutLine(const std::string& line) {
    if (line.empty()) return;
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 2);
    if (line.rfind("SOPEN ", 0) == 0) {
        FUZZ_CHECK(std::count(line.begin(), line.end(), ' ') == 2);
        FUZZ_CHECK(line.find("  ") == std::string::npos && line[line.size() - 3] != ' ');
        for (char c : line.substr(0, line.size() - 2)) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    GatewayConnection connection;
    connection.SetServerId("4711");
    std::string outLine;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        if (op % 4 == 0) {
            connection.SetServerId(std::string(in.Record()));
            continue;
        }
        if (op % 4 == 1) {
            connection.Restart();
            continue;
        }
        // As the reader hands them over: up to and with the first LF, cut
        // at the reader's limit.
        std::string_view bytes = in.Record();
        do {
            const size_t lf = bytes.find('\n');
            size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
            take = std::min(take, GatewayServer::kMaxLineLength);
            const std::string line(bytes.substr(0, take));
            bytes.remove_prefix(take);
            const uint32_t action = connection.Process(line, outLine);
            CheckOutLine(outLine);
            if (action == GatewayConnection::kGiveUp || action == GatewayConnection::kHandOver) connection.Restart();
        } while (!bytes.empty());
    }
    return 0;
}
