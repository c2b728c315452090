#include "io/LmKeyValueSink.h"

namespace Vantrel::Lumenfold::IO {

// Out of line so that the vtable and type information live in the library and
// are shared with the host's implementations.
LmKeyValueSink::~LmKeyValueSink() = default;

}  // namespace Vantrel::Lumenfold::IO
