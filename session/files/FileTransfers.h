#pragma once
// A session's file-transfer endpoints: at most one upload and one download
// at a time. Used only by the session's reader thread.

#include "session/files/ReceiveFileCom.h"
#include "session/files/SendFileCom.h"

class FileTransfers {
public:
    ReceiveFileCom& Upload() { return m_upload; }
    SendFileCom& Download() { return m_download; }

private:
    ReceiveFileCom m_upload;
    SendFileCom m_download;
};
