// The accounting; the allocator that charges it is call_memory_wrapper.cc.
#include "script/js/call_memory.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <iterator>

#include "script/js/call_memory_account.h"

namespace zelmo::spidermonkey {

__thread Account t_account;
CappedRange g_capped[2];

void CallMemory::Begin(int64_t budget, void (*onExceeded)(void*), void* arg) {
  // The values are positional and must follow the field order of Account. Any earlier account on
  // this thread is overwritten, so calls do not nest.
  t_account = Account{true, false, 0, 0, budget, 0, onExceeded, arg};
}

int64_t CallMemory::End() {
  int64_t count = t_account.count;
  // A zeroed account is inactive, so later allocations and frees are ignored.
  t_account = Account{};
  return count;
}

void CallMemory::Pause() { ++t_account.paused; }
void CallMemory::Resume() {
  // A surplus Resume is ignored, which keeps the depth from going negative.
  if (t_account.paused > 0) --t_account.paused;
}
void CallMemory::CapEngineWork() {
  static const char* const kNames[] = {
      "_ZN2JS6BigInt15toStringGenericEP9JSContextNS_6HandleIPS0_EEj",
      "_ZN2JS6BigInt19createUninitializedEP9JSContextmbN2js2gc11InitialHeapE",
  };
  static_assert(std::size(kNames) == std::size(g_capped));
  for (size_t i = 0; i < std::size(kNames); ++i) {
    void* at = dlsym(RTLD_DEFAULT, kNames[i]);
    Dl_info info;
    ElfW(Sym)* sym = nullptr;
    if (!at ||
        !dladdr1(at, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) ||
        !sym) {
      // A function that is not found keeps the range 0 to 0, which matches no caller, so its cap
      // is simply off.
      continue;
    }
    g_capped[i].begin = reinterpret_cast<uintptr_t>(at);
    // The symbol's size gives the exclusive end that CappedCaller compares return addresses with.
    g_capped[i].end = g_capped[i].begin + sym->st_size;
  }
}

void CallMemory::BeginUnrefused() { ++t_account.unrefused; }
void CallMemory::EndUnrefused() {
  if (t_account.unrefused > 0) --t_account.unrefused;
}
bool CallMemory::Exceeded() { return t_account.exceeded; }
int64_t CallMemory::Count() { return t_account.count; }
// The symbol is weak, so its address is null in a program that does not link the wrapper.
bool CallMemory::Enforced() { return &zelmo_call_memory_wrapped != nullptr; }

}  // namespace zelmo::spidermonkey
