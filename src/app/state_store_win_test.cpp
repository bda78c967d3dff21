// A thread that ran a state listener ends without freeing memory it does not
// own.
//
// The Windows toolchain keeps thread-local variables in emulated storage that
// is freed when the thread ends, before the destructors of the thread-locals
// in it have run. A thread-local with a destructor (a vector, say) then frees
// whatever pointer lies in that freed block: the block it held while nobody
// had reused the memory, another allocation's bytes when somebody had. The
// client's threads call state listeners all the time, so keeping the
// listener bookkeeping in such a variable corrupted the heap now and then.
//
// Nothing shows the fault in a normal run, so the checks run in a child of
// this test under Wine's heap checking (WINEDEBUG=warn+heap), which fills
// every freed block with 0xFEEEFEEE...: a pointer with that value handed to
// operator delete was read from freed memory. The replacement operator delete
// below counts those instead of passing them on. Under Wine the child first
// proves that the count works, with a thread-local vector of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "app/state_store.h"
#include "base/context.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace {

constexpr std::uintptr_t kFreedFill = 0xFEEEFEEEFEEEFEEEull;
constexpr char kChildVar[] = "VQ_STATE_STORE_THREAD_CHILD";

std::atomic<int> g_stale_deletes{0};

void Release(void* p) noexcept {
  if (reinterpret_cast<std::uintptr_t>(p) == kFreedFill) {
    ++g_stale_deletes;
    return;
  }
  std::free(p);
}

}  // namespace

// The pair replaces the library's, which takes memory from malloc as well;
// the compiler, which cannot see that, would warn about every delete below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

namespace velquora::app {
namespace {

using namespace std::chrono_literals;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Stale deletes made by threads that each ran `body` and ended.
template <typename Body>
int StaleDeletesOfThreads(Body body) {
  const int before = g_stale_deletes.load();
  for (int i = 0; i < 8; ++i) std::thread(body).join();
  return g_stale_deletes.load() - before;
}

// The faulty form, for the child to prove it can see the fault: at namespace
// scope, as the listener bookkeeping was (a thread-local inside a function
// is destroyed in time under this toolchain).
thread_local std::vector<const void*> t_faulty;

void RunChild() {
  if (UnderWine()) {
    ASSERT_GT(StaleDeletesOfThreads([] { t_faulty.push_back(&t_faulty); }), 0)
        << "the child does not see deletes of freed memory (is WINEDEBUG=warn+heap in effect?)";
  }

  StateStore store;
  std::atomic<int> calls{0};
  const uint64_t id = store.Subscribe([&](State) { ++calls; });
  // Mutate calls the listener on the thread that changes the state; a
  // listener that unsubscribes itself runs its bookkeeping from inside.
  EXPECT_EQ(StaleDeletesOfThreads([&] { store.Mutate([](State&) {}); }), 0);
  uint64_t self_id = 0;
  std::atomic<bool> stop{false};
  self_id = store.Subscribe([&](State) {
    if (stop) store.Unsubscribe(self_id);
  });
  stop = true;
  EXPECT_EQ(StaleDeletesOfThreads([&] { store.Mutate([](State&) {}); }), 0);
  store.Unsubscribe(id);
  EXPECT_EQ(calls.load(), 1 + 16);
}

TEST(StateStoreThreadsTest, AThreadThatRanAListenerEndsWithoutFreeingFreedMemory) {
  if (std::getenv(kChildVar) != nullptr) {
    RunChild();
    return;
  }
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  platform::ProcessOptions o;
  o.exe = *exe;
  o.args = {"--gtest_filter=StateStoreThreadsTest.*"};
  o.env = {{kChildVar, "1"}, {"WINEDEBUG", "warn+heap"}};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto r = platform::RunProcess(*ctx, o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->output;
  EXPECT_NE(r->output.find("[  PASSED  ] 1 test"), std::string::npos) << r->output;
}

}  // namespace
}  // namespace velquora::app
