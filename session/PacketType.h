#pragma once
// Packet types of the viewer protocol. A reply to a received packet carries
// the type of that packet.

#include <cstdint>

using PacketType = uint32_t;

// As the next expected type: accept any type. Never a packet's own type.
inline constexpr PacketType PT_ANY = 0xFFFFFFFF;

// Received from the viewer (some also sent back with the same type).
inline constexpr PacketType PT_IMAGE = 0x1;
inline constexpr PacketType PT_CONTROL = 0x2;
inline constexpr PacketType PT_SET_CLIPBOARD = 0x3;
inline constexpr PacketType PT_LIST_DRIVES = 0x4;
inline constexpr PacketType PT_LIST_FOLDERS = 0x5;
inline constexpr PacketType PT_LIST_FILES = 0x6;
inline constexpr PacketType PT_FILE_SYS_CMDS = 0x7;
inline constexpr PacketType PT_SYS_CMD = 0x8;
inline constexpr PacketType PT_GET_CLIPBOARD = 0x9;
inline constexpr PacketType PT_FILE_UPLOAD_REQ = 0x10;
inline constexpr PacketType PT_FILE_UPLOAD_TRANSF = 0x11;
inline constexpr PacketType PT_FILE_UPLOAD_END = 0x12;
inline constexpr PacketType PT_FILE_DOWNLOAD_REQ = 0x20;
inline constexpr PacketType PT_FILE_DOWNLOAD_TRANSF = 0x21;
inline constexpr PacketType PT_FILE_DOWNLOAD_END = 0x22;
inline constexpr PacketType PT_SET_ACTIVE_DISPLAY = 0x51;
inline constexpr PacketType PT_SUSPEND_REMOTE_DESKTOP = 0x54;
inline constexpr PacketType PT_RESUME_REMOTE_DESKTOP = 0x55;
inline constexpr PacketType PT_SET_SESSION = 0x58;
inline constexpr PacketType PT_CHAT_HIDDEN_SYS_INFO = 0x66;
inline constexpr PacketType PT_TCP_TUNNEL_OPEN = 0x100;
inline constexpr PacketType PT_TCP_TUNNEL_DATA = 0x102;
inline constexpr PacketType PT_TCP_TUNNEL_CLOSE = 0x103;
inline constexpr PacketType PT_TCP_TUNNEL_QUERY = 0x104;
inline constexpr PacketType PT_RMT_SYS_SHELL_OPEN = 0x110;
inline constexpr PacketType PT_RMT_SYS_SHELL_DATA = 0x112;
inline constexpr PacketType PT_RMT_SYS_SHELL_CLOSE = 0x113;
inline constexpr PacketType PT_LIST_FILES_RECURSIVE = 0x140;
inline constexpr PacketType PT_LIST_FILES_AND_FOLDERS = 0x141;
inline constexpr PacketType PT_RESUME_FTP = 0x8001;
inline constexpr PacketType PT_SUSPEND_FTP = 0x8002;
inline constexpr PacketType PT_HELLO = 0x80000001;
inline constexpr PacketType PT_AUTH_STAGE1 = 0x80000002;
inline constexpr PacketType PT_AUTH_STAGE2 = 0x80000003;
inline constexpr PacketType PT_SESSION_START = 0x80000004;
inline constexpr PacketType PT_CLIENT_READY = 0x80000011;
inline constexpr PacketType PT_KEEPALIVE = 0x81000000;
inline constexpr PacketType PT_SESSION_PERF_PARAMS = 0x82000002;
inline constexpr PacketType PT_IMAGE_FLOW_CONTROL = 0x82000003;

// Sent by the daemon only.
inline constexpr PacketType PT_MONITOR_INFO = 0x53;
inline constexpr PacketType PT_SESSION_INFO = 0x59;
inline constexpr PacketType PT_SESSION_CHANGED = 0x5B;
inline constexpr PacketType PT_CAPTURE_STATUS = 0x5E;
inline constexpr PacketType PT_INFO_TEXT = 0x65;
inline constexpr PacketType PT_SHELL_ERROR = 0x111;
