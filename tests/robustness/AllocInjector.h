// A test-only replacement of the global allocation functions that makes the
// Nth allocation after arm() fail: operator new throws std::bad_alloc, the
// nothrow forms answer null. Linked into its own test executable only.
//
// Never use the test framework while armed: its assertions allocate. Call
// disarm() first thing in every handler.
#pragma once

namespace LumenfoldRobust::Alloc {

enum class Mode {
    Once,    // only the Nth allocation fails; later ones succeed again
    FromNOn  // the Nth and every later allocation fail
};

// Starts counting allocations; the Nth one (1-based) fails.
void arm(long n, Mode mode);
// Stops failing and counting. Safe to call when not armed.
void disarm();
// Allocations requested since the last arm().
long seen();
// True when a failure was injected since the last arm().
bool fired();

}  // namespace LumenfoldRobust::Alloc
