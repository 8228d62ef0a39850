#include "agent/GeneralMessageThread.h"

#include <pthread.h>

#include <sstream>

#include "agent/clipboard/Clipboard.h"
#include "agent/clipboard/ClipboardReader.h"
#include "agent/capture/IScreenInfo.h"
#include "common/Digests.h"
#include "common/LittleEndian.h"
#include "common/Log.h"
#include "common/PipeChannel.h"

namespace {

constexpr char kThreadName[] = "VLMa-Control";
// A monitor's device text is its index in decimal; anything longer is not one.
constexpr size_t kMaxDeviceText = 32;

bool CarriesNoData(GeneralMessageType type)
{
    return type == GeneralMessageType::ResumeRemoteDesktop || type == GeneralMessageType::SuspendRemoteDesktop ||
           type == GeneralMessageType::RequestMonitorInfo || type == GeneralMessageType::Clipboard;
}

}  // namespace

GeneralMessageThread::GeneralMessageThread(IScreenInfo& screenInfo, IControlInput& input,
                                           Ipc::PipeEndpoint& channel, DisconnectCallback disconnect)
    : m_disconnect(std::move(disconnect)), m_channel(channel), m_keyboard(input), m_mouse(input),
      m_monitorSwitcher(screenInfo), m_screenInfo(screenInfo)
{
}

GeneralMessageThread::~GeneralMessageThread()
{
    m_running.store(false);
    m_channel.Disconnect();
    if (m_thread.joinable()) m_thread.join();
    // Only this thread made the reader; it is joined now.
    m_clipboardReader.reset();
    m_clipboardOwners.clear();
}

void GeneralMessageThread::Start()
{
    m_thread = std::thread([this] { GmThread(); });
}

void GeneralMessageThread::GmThread()
{
    try {
        std::ostringstream id;
        id << std::this_thread::get_id();
        LOG_INFO("Starting Control Packet Thread with id={}", id.str());
        pthread_setname_np(pthread_self(), kThreadName);
        while (m_running.load()) {
            const std::vector<uint8_t> message = m_channel.Receive();
            if (message.empty()) {
                LOG_ERROR("Error while reading from General IPC channel.");
                m_disconnect();
                m_running.store(false);
                m_screenInfo.GetCaptureSettings().wake.Notify();
                break;
            }
            auto parsed = GeneralMessage::Parse(message);
            if (!parsed) {
                LOG_WARNING("General message of {} bytes without a type ignored.", message.size());
                continue;
            }
            if (!Dispatch(*parsed)) {
                m_disconnect();
                m_running.store(false);
            }
            m_screenInfo.GetCaptureSettings().wake.Notify();
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
        m_disconnect();
        m_screenInfo.GetCaptureSettings().wake.Notify();
    }
    LOG_INFO("General IPC thread ended.");
}

bool GeneralMessageThread::Dispatch(const GeneralMessage& message)
{
    CaptureSettings& settings = m_screenInfo.GetCaptureSettings();
    const std::vector<uint8_t>& data = message.data;
    const auto type = static_cast<GeneralMessageType>(message.type);
    if (CarriesNoData(type) && !data.empty()) {
        LOG_ERROR("General message {} with {} bytes of data refused (expected none).", message.type, data.size());
        return true;
    }
    if (type == GeneralMessageType::SwitchMonitor && data.size() > kMaxDeviceText) {
        LOG_ERROR("Monitor switch of {} bytes refused (at most {}).", data.size(), kMaxDeviceText);
        return true;
    }
    switch (type) {
    case GeneralMessageType::Control: {
        size_t leftover = 0;
        const auto records = ControlCommand::ParseAll(data.data(), data.size(), leftover);
        for (const ControlCommand& record : records) Process(record);
        if (leftover != 0) {
            LOG_ERROR("Control command data corrupted: Got {} commands and {} bytes leftover data.", records.size(),
                      leftover);
        }
        return true;
    }
    case GeneralMessageType::ResumeRemoteDesktop:
        settings.remoteDesktop.Put(kResume);
        return true;
    case GeneralMessageType::SuspendRemoteDesktop:
        settings.remoteDesktop.Put(kSuspend);
        return true;
    case GeneralMessageType::ImageFormat: {
        auto request = ImageRequest::Parse(data.data(), data.size());
        if (!request || data.size() != ImageRequest::kSize) {
            LOG_ERROR("Image format message of {} bytes refused (expected {}).", data.size(), ImageRequest::kSize);
            return true;
        }
        settings.imageRequest.Put(*request);
        return true;
    }
    case GeneralMessageType::ImageQuality: {
        auto quality = ImageQualityRecord::Parse(data.data(), data.size());
        if (!quality || data.size() != ImageQualityRecord::kSize) {
            LOG_ERROR("Image quality message of {} bytes refused (expected {}).", data.size(),
                      ImageQualityRecord::kSize);
            return true;
        }
        settings.quality.Put(*quality);
        return true;
    }
    case GeneralMessageType::SwitchMonitor: {
        const std::string device(data.begin(), data.end());
        LOG_INFO("Switching monitors command --{}", device);
        m_monitorSwitcher.ProcessMonitorSwitch(device);
        return true;
    }
    case GeneralMessageType::RequestMonitorInfo:
        if (!GenerateAndSendMonitors()) {
            LOG_ERROR("Error while writing to General IPC channel.");
            return false;
        }
        return true;
    case GeneralMessageType::Clipboard:
        return GetClipboardAndSendToDaemon();
    case GeneralMessageType::SetClipboard:
        SetClipboardFromData(data);
        return true;
    default:
        LOG_ERROR("Unknown command from daemon service: {}", message.type);
        return true;
    }
}

void GeneralMessageThread::Process(const ControlCommand& record)
{
    const uint32_t computed = record.ComputeChecksum();
    if (computed != record.checksum) {
        LOG_ERROR("Received CONTROL with wrong CRC: {} (expected:{})", record.checksum, computed);
        return;
    }
    LOG_TRACE("Agent, Control packet process: CmdSeqNum: {}, Type: {}, Cmd: {}, Value: {}, Time: {}",
              record.sequence, record.type, record.flags, record.value, record.time);
    if (record.sequence == 0) {
        m_lastSequence = 0;
    } else if (record.sequence < m_lastSequence) {
        LOG_ERROR("Received out of sequence command -- ignored (lastSeqNr:{}, receiveSeqNr:{})", m_lastSequence,
                  record.sequence);
        m_lastSequence = record.sequence;
        return;
    }
    switch (static_cast<ControlCommandType>(record.type)) {
    case ControlCommandType::Mouse:
        m_mouse.GetXMouseSym(record.flags, record.value, record.data);
        break;
    case ControlCommandType::Key:
        m_keyboard.Send(record.flags, record.value, record.data);
        break;
    case ControlCommandType::KeyEx:
        m_keyboard.SendEx(record.flags, record.value, record.data);
        break;
    case ControlCommandType::LockKeys:
        LOG_WARNING("Received 'Lock Keys' command - not implemented yet.");
        break;
    case ControlCommandType::UnicodeKey:
        m_keyboard.SendEx2(record.flags, record.value, record.data);
        break;
    default:
        LOG_WARNING("Unknown command type: {}", record.type);
        break;
    }
    m_lastSequence = record.sequence;
}

bool GeneralMessageThread::GenerateAndSendMonitors()
{
    std::vector<uint8_t> text;
    m_monitorSwitcher.AddMonitorsData(text);
    const std::vector<uint8_t> message = GeneralMessage::Build(GeneralMessageType::MonitorInfo, text);
    if (!m_channel.Send(message)) {
        LOG_ERROR("Error sending monitor data to Daemon.");
        return false;
    }
    return true;
}

bool GeneralMessageThread::GetClipboardAndSendToDaemon()
{
    if (m_channelFailed.load()) return false;
    if (!m_clipboardReader) {
        m_clipboardReader = std::make_unique<ClipboardReader>([this](const std::string& text) {
            return SendClipboard(text);
        });
    }
    m_clipboardReader->Request();
    return true;
}

bool GeneralMessageThread::SendClipboard(const std::string& text)
{
    const std::vector<uint8_t> record = ClipboardRecord::Build(text);
    const std::vector<uint8_t> message = GeneralMessage::Build(GeneralMessageType::Clipboard, record);
    LOG_INFO("Clipboard request from daemon - sending CB data.");
    if (!m_channel.Send(message)) {
        LOG_ERROR("Error sending clipboard data to Daemon.");
        // The reader's thread: the run loop hears of it, and this thread
        // ends with the channel it closes.
        m_channelFailed.store(true);
        m_running.store(false);
        m_disconnect();
        return false;
    }
    return true;
}

void GeneralMessageThread::SetClipboardFromData(const std::vector<uint8_t>& data)
{
    if (data.size() < ClipboardRecord::kHeadSize) {
        LOG_ERROR("Packet size mismatch. Expected: {} | Received: {}", ClipboardRecord::kHeadSize, data.size());
        return;
    }
    const uint32_t type = LoadLe32(data.data());
    const uint32_t size = LoadLe32(data.data() + 4);
    const uint32_t checksum = LoadLe32(data.data() + 8);
    const uint64_t expected = uint64_t{size} + ClipboardRecord::kHeadSize;
    LOG_INFO("ClipType - {} | ClipCRC - {:#010X} | ClipSize - {} | PacketSize - {} | Expected - {}", type, checksum,
             size, data.size(), expected);
    if (data.size() != expected) {
        LOG_ERROR("Packet size mismatch. Expected: {} | Received: {}", expected, data.size());
        return;
    }
    auto record = ClipboardRecord::Parse(data.data(), data.size());
    if (!record) {
        LOG_ERROR("CRC mismatch.");
        return;
    }
    if (record->type != ClipboardRecord::kTypeText) return;
    // Owners that have ended go; a new owner ends the previous one's
    // ownership, which it notices by itself.
    m_clipboardOwners.remove_if([](const std::unique_ptr<ClipboardOwner>& o) { return o->Finished(); });
    auto owner = std::make_unique<ClipboardOwner>(std::move(record->text));
    if (owner->Start()) m_clipboardOwners.push_back(std::move(owner));
}
