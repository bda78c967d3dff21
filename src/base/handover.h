// Hand-overs of memory between threads through a channel ThreadSanitizer
// cannot see, such as GLib's main context (its lock is a futex in an
// uninstrumented library): HandOver(p) on the sending thread before the
// object is queued, TakeOver(p) on the receiving thread before it is used.
// Without them each such job reads as a race; with them TSan still checks
// every other access. They do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_acquire(void* addr);
#endif

namespace velquora::base {

#if defined(__SANITIZE_THREAD__)
inline void HandOver(const void* p) { __tsan_release(const_cast<void*>(p)); }
inline void TakeOver(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
inline void HandOver(const void*) {}
inline void TakeOver(const void*) {}
#endif

}  // namespace velquora::base
