#include "session/files/FileCom.h"

#include "session/files/FileTransferRecord.h"

uint32_t FileCom::GenerateMagicId() {
    m_magicId = ::GenerateMagicId();
    return m_magicId;
}
