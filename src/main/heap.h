// The C library's heap of a long-running interactive process.
//
// glibc gives every thread that allocates an arena of its own, up to eight
// per core, and keeps the pages a burst freed inside each one: start-up (the
// profile parsed, its node list built, the first HTTP rounds) and every
// connect (the core's configuration written from the parsed profile) leave a
// few megabytes resident that a connected session sitting in the background
// never uses again. Two arenas are plenty for a client whose threads mostly
// wait, and the free pages are handed back once the work that freed them has
// settled. Neither changes what is allocated or when; on other C libraries
// both do nothing.
#pragma once

namespace velquora::main {

// Before the process starts its threads.
void LimitHeapArenas();

// Returns the heap's free pages to the system. From any thread; takes the
// allocator's locks for a moment (well under a millisecond at our sizes).
void ReturnFreeHeap();

}  // namespace velquora::main
