// The outcome code a host reads from a traced object; the standalone build records none.
#pragma once

#include "QXConfig.h"
#include "QXPlatform.h"

template <class TObject>
DWORD CodeOf(TObject* pObject) {
    if constexpr (kTraced)
        return pObject->m_Error.GetError();
    else
        return 0;
}
