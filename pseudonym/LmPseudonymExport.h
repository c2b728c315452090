// Export macro of the keyed pseudonym library (Lumenfold::pseudonym).
#pragma once

#include "io/LmExport.h"

#if defined(LM_PSEUDONYM_BUILDING)
#define LM_PSEUDONYM_API LM_DECL_EXPORT
#else
#define LM_PSEUDONYM_API LM_DECL_IMPORT
#endif
