// The discovery query a viewer broadcasts: any datagram is read without
// harm, and a query is taken as this computer's only when it carries the
// whole hash of its id between the query's tags. Input: a byte choosing the
// id (none, the fixed "fuzz-server-id" the seeds name, or a record), then
// the datagram, cut where the server cuts it.

#include "daemon/UdpServer.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t choice = in.Byte() % 3;
    const std::string id = choice == 0 ? std::string() : choice == 1 ? std::string("fuzz-server-id") : std::string(in.Record());
    const std::string_view datagram = in.Bytes(UdpServer::kMaxDatagramSize);
    const std::string query(datagram);

    if (!UdpServer::IsQueryFor(query, id)) return 0;
    FUZZ_CHECK(!id.empty());
    const size_t start = query.find(UdpServer::kQueryStart);
    FUZZ_CHECK(start != std::string::npos);
    const std::string expected = std::string(UdpServer::kQueryStart) + UdpServer::ServerHash(id) +
                                 std::string(UdpServer::kQueryEnd);
    FUZZ_CHECK(query.compare(start, expected.size(), expected) == 0);
    return 0;
}
