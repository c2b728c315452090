// Counts the allocations made through the global operator new of the program
// it is linked into (it replaces the global operator new and delete).
#pragma once

#include <cstdint>

namespace LumenfoldBench {

// Allocations made so far by this program through any global operator new.
// Counted without synchronisation: exact for a single-threaded program.
std::uint64_t allocationCount();

// Bytes requested by those allocations.
std::uint64_t allocatedBytes();

}  // namespace LumenfoldBench
