#include "session/FileCom.h"

#include "session/FileTransferRecord.h"

uint32_t FileCom::GenerateMagicId() {
    m_magicId = ::GenerateMagicId();
    return m_magicId;
}
