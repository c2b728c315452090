#include "io/LmKeyValueFormatter.h"

namespace Vantrel::Lumenfold::IO {

// Out of line so that the vtable and type information live in the library and
// are shared with the host's implementations.
LmKeyValueFormatter::~LmKeyValueFormatter() = default;

}  // namespace Vantrel::Lumenfold::IO
