// Export macro of the pipeline library (Lumenfold::pipeline).
#pragma once

#include "io/LmExport.h"

#if defined(LM_PIPELINE_BUILDING)
#define LM_PIPELINE_API LM_DECL_EXPORT
#else
#define LM_PIPELINE_API LM_DECL_IMPORT
#endif
