#include "session/PacketFactory.h"

#include <unordered_map>
#include <utility>

#include "common/Log.h"
#include "session/codec/PacketDecoder.h"
#include "session/Session.h"
#include "session/handshake/AuthStage1Packet.h"
#include "session/handshake/AuthStage2Packet.h"
#include "session/ChatHiddenSysInfoPacket.h"
#include "session/handshake/ClientReadyPacket.h"
#include "session/desktop/ControlPacket.h"
#include "session/files/FileCommandPacket.h"
#include "session/files/FileDownloadEndPacket.h"
#include "session/files/FileDownloadRequestPacket.h"
#include "session/files/FileDownloadTransferPacket.h"
#include "session/files/FileUploadEndPacket.h"
#include "session/files/FileUploadRequestPacket.h"
#include "session/files/FileUploadTransferPacket.h"
#include "session/desktop/GetClipboardPacket.h"
#include "session/handshake/HelloPacket.h"
#include "session/desktop/ImageFlowControlPacket.h"
#include "session/desktop/ImagePacket.h"
#include "session/KeepAlivePacket.h"
#include "session/files/ListDrivesPacket.h"
#include "session/files/ListFilesAndFoldersPacket.h"
#include "session/files/ListFilesPacket.h"
#include "session/files/ListFilesRecursivePacket.h"
#include "session/files/ListFoldersPacket.h"
#include "session/files/ResumeFtpPacket.h"
#include "session/desktop/ResumeRemoteDesktopPacket.h"
#include "session/desktop/SessionPerfParamsPacket.h"
#include "session/handshake/SessionStartPacket.h"
#include "session/desktop/SetActiveDisplayPacket.h"
#include "session/desktop/SetClipboardPacket.h"
#include "session/desktop/SetSessionPacket.h"
#include "session/files/SuspendFtpPacket.h"
#include "session/desktop/SuspendRemoteDesktopPacket.h"
#include "session/syscmd/SysCommandPacket.h"
#include "session/shell/SysShellClosePacket.h"
#include "session/shell/SysShellDataPacket.h"
#include "session/shell/SysShellOpenPacket.h"
#include "session/tunnels/TcpTunnelClosePacket.h"
#include "session/tunnels/TcpTunnelDataPacket.h"
#include "session/tunnels/TcpTunnelOpenPacket.h"
#include "session/tunnels/TcpTunnelQueryPacket.h"

namespace {

using Creator = std::unique_ptr<IPacket> (*)(Session&, std::vector<uint8_t>);

template <typename T>
std::unique_ptr<IPacket> Make(Session& session, std::vector<uint8_t> payload) {
    return std::make_unique<T>(session, std::move(payload));
}

// Built once, thread-safely, on first use; read-only afterwards.
const std::unordered_map<PacketType, Creator>& Table() {
    static const std::unordered_map<PacketType, Creator> table{
        {ImagePacket::kType, &Make<ImagePacket>},
        {ControlPacket::kType, &Make<ControlPacket>},
        {SetClipboardPacket::kType, &Make<SetClipboardPacket>},
        {ListDrivesPacket::kType, &Make<ListDrivesPacket>},
        {ListFoldersPacket::kType, &Make<ListFoldersPacket>},
        {ListFilesPacket::kType, &Make<ListFilesPacket>},
        {FileCommandPacket::kType, &Make<FileCommandPacket>},
        {SysCommandPacket::kType, &Make<SysCommandPacket>},
        {GetClipboardPacket::kType, &Make<GetClipboardPacket>},
        {FileUploadRequestPacket::kType, &Make<FileUploadRequestPacket>},
        {FileUploadTransferPacket::kType, &Make<FileUploadTransferPacket>},
        {FileUploadEndPacket::kType, &Make<FileUploadEndPacket>},
        {FileDownloadRequestPacket::kType, &Make<FileDownloadRequestPacket>},
        {FileDownloadTransferPacket::kType, &Make<FileDownloadTransferPacket>},
        {FileDownloadEndPacket::kType, &Make<FileDownloadEndPacket>},
        {SetActiveDisplayPacket::kType, &Make<SetActiveDisplayPacket>},
        {SuspendRemoteDesktopPacket::kType, &Make<SuspendRemoteDesktopPacket>},
        {ResumeRemoteDesktopPacket::kType, &Make<ResumeRemoteDesktopPacket>},
        {SetSessionPacket::kType, &Make<SetSessionPacket>},
        {ChatHiddenSysInfoPacket::kType, &Make<ChatHiddenSysInfoPacket>},
        {TcpTunnelOpenPacket::kType, &Make<TcpTunnelOpenPacket>},
        {TcpTunnelDataPacket::kType, &Make<TcpTunnelDataPacket>},
        {TcpTunnelClosePacket::kType, &Make<TcpTunnelClosePacket>},
        {TcpTunnelQueryPacket::kType, &Make<TcpTunnelQueryPacket>},
        {SysShellOpenPacket::kType, &Make<SysShellOpenPacket>},
        {SysShellDataPacket::kType, &Make<SysShellDataPacket>},
        {SysShellClosePacket::kType, &Make<SysShellClosePacket>},
        {ListFilesRecursivePacket::kType, &Make<ListFilesRecursivePacket>},
        {ListFilesAndFoldersPacket::kType, &Make<ListFilesAndFoldersPacket>},
        {ResumeFtpPacket::kType, &Make<ResumeFtpPacket>},
        {SuspendFtpPacket::kType, &Make<SuspendFtpPacket>},
        {HelloPacket::kType, &Make<HelloPacket>},
        {AuthStage1Packet::kType, &Make<AuthStage1Packet>},
        {AuthStage2Packet::kType, &Make<AuthStage2Packet>},
        {SessionStartPacket::kType, &Make<SessionStartPacket>},
        {ClientReadyPacket::kType, &Make<ClientReadyPacket>},
        {KeepAlivePacket::kType, &Make<KeepAlivePacket>},
        {SessionPerfParamsPacket::kType, &Make<SessionPerfParamsPacket>},
        {ImageFlowControlPacket::kType, &Make<ImageFlowControlPacket>},
    };
    return table;
}

}  // namespace

std::unique_ptr<IPacket> MakePacket(Session& session, PacketType type, std::vector<uint8_t> payload) {
    const auto& table = Table();
    const auto it = table.find(type);
    if (it == table.end()) {
        return nullptr;
    }
    return it->second(session, std::move(payload));
}

std::unique_ptr<IPacket> CreatePacket(Session& session, std::span<const uint8_t> frame, PacketType expected) {
    PacketDecoder& decoder = session.GetDecoder();
    const std::vector<uint8_t> plain = decoder.ReadPacket(std::vector<uint8_t>(frame.begin(), frame.end()));
    PacketType type = PT_ANY;
    std::vector<uint8_t> payload;
    if (decoder.DecodePacket(plain.data(), plain.size(), type, payload, expected)) {
        const uint64_t size = payload.size();
        if (auto packet = MakePacket(session, type, std::move(payload))) {
            session.GetStatistics().AddReceived(type, size);
            return packet;
        }
    } else {
        type = PT_ANY;
    }
    if (decoder.TakeRefusalLogLine()) {
        LOG_INFO("Unknown packet received (type: {:#010X}) -> ignored.", type);
    }
    return nullptr;
}
