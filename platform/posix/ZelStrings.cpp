// Automation strings, variants and task memory.
#include "platform/ZelPlatform.h"
#include "platform/ZelPlatformTesting.h"
#include "platform/posix/ZelAllocation.h"
#include "platform/posix/ZelText.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

// The live-string count, striped by thread: threads that make and free strings side by side would
// otherwise all write one cache line, and that alone kept eight threads from four times one
// thread's throughput (striping by the string's address still had the threads meet on a stripe
// about every other string). Only the sum is read, so a string may be counted on one thread's
// stripe and uncounted on another's.
struct alignas(64) Stripe {
    std::atomic<LONG> live{0};
};
constexpr unsigned kStripes = 32;
Stripe g_stripes[kStripes];
std::atomic<unsigned> g_nextStripe{0};

std::atomic<LONG>& LiveStrings() {
    static thread_local const unsigned stripe =
        g_nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return g_stripes[stripe].live;
}

std::atomic<ULONG> g_failCountdown{0};

// Task memory keeps its size in front of the block (16 bytes, so the block stays aligned for any
// record), to know how to give it back.
constexpr size_t kTaskHeader = 16;
constexpr size_t kMappedTaskBlock = size_t(1) << 20;
// A million records of any kind (72 bytes each at most); a larger block is not worth keeping.
constexpr size_t kSpareLimit = size_t(128) << 20;
std::atomic<void*> g_spareBlock{nullptr};

// The byte length sits in the 4 bytes before the characters, as on Windows.
UINT* Header(BSTR s) {
    return reinterpret_cast<UINT*>(s) - 1;
}

BSTR AllocBstr(const OLECHAR* text, UINT chars) {
    if (zel::posix::ShouldFailAllocation()) return nullptr;
    const size_t bytes = size_t(chars) * sizeof(OLECHAR);
    if (bytes > 0xFFFFFFF0u) return nullptr;
    auto* block = static_cast<UINT*>(std::malloc(sizeof(UINT) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    *block = UINT(bytes);
    BSTR s = reinterpret_cast<BSTR>(block + 1);
    if (text)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    s[chars] = 0;
    LiveStrings().fetch_add(1, std::memory_order_relaxed);
    return s;
}

int Sign(long v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// A locale comparison in the spirit of the Windows one: letters compare without regard to case
// first ("a" < "B"); only then, unless case is ignored, does lower case sort before upper case.
int CompareText(BSTR a, UINT na, BSTR b, UINT nb, bool ignoreCase) {
    const UINT n = na < nb ? na : nb;
    for (UINT i = 0; i < n; ++i) {
        if (int d = Sign(long(zel::posix::FoldCase(a[i])) - long(zel::posix::FoldCase(b[i]))))
            return d;
    }
    if (na != nb) return na < nb ? -1 : 1;
    if (ignoreCase) return 0;
    for (UINT i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? -1 : 1;  // the lower-case letter has the higher code
    }
    return 0;
}

int CompareBytes(BSTR a, BSTR b) {
    const UINT na = SysStringByteLen(a), nb = SysStringByteLen(b);
    if (int d = std::memcmp(a, b, na < nb ? na : nb)) return d < 0 ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

}  // namespace

namespace zel::posix {

bool ShouldFailAllocation() noexcept {
    ULONG n = g_failCountdown.load();
    while (n != 0) {
        if (g_failCountdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

}  // namespace zel::posix

namespace zel::testing {

LONG LiveBstrCount() noexcept {
    LONG n = 0;
    for (const Stripe& s : g_stripes) n += s.live.load();
    return n;
}
void FailAllocation(ULONG n) noexcept {
    g_failCountdown.store(n);
}

}  // namespace zel::testing

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    UINT n = 0;
    while (psz[n]) ++n;
    return AllocBstr(psz, n);
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocBstr(strIn, ui);
}

UINT SysStringByteLen(BSTR bstr) {
    return bstr ? *Header(bstr) : 0;
}

UINT SysStringLen(BSTR bstr) {
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}

void SysFreeString(BSTR bstrString) {
    if (!bstrString) return;
    LiveStrings().fetch_sub(1, std::memory_order_relaxed);
    std::free(Header(bstrString));
}

void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt == VT_BSTR)
            SysFreeString(pvarg->bstrVal);
        else if (pvarg->vt == VT_UNKNOWN && pvarg->punkVal)
            pvarg->punkVal->Release();
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags) {
    const UINT nl = SysStringLen(bstrLeft), nr = SysStringLen(bstrRight);
    // A null string and an empty one are the same value.
    if (nl == 0 || nr == 0) {
        if (nl == nr) return VARCMP_EQ;
        return nl == 0 ? VARCMP_LT : VARCMP_GT;
    }
    const int d = lcid == 0 ? CompareBytes(bstrLeft, bstrRight)
                            : CompareText(bstrLeft, nl, bstrRight, nr, dwFlags & NORM_IGNORECASE);
    return d < 0 ? VARCMP_LT : (d > 0 ? VARCMP_GT : VARCMP_EQ);
}

// Large blocks (record arrays of many thousand records) are mapped directly. Through the C
// allocator, each one first merges every small block freed since — the strings of the last
// result — and the strings allocated right after it then take the allocator's slow path. The last
// large block freed is kept for the next one: paging through a result allocates one array of about
// the same size per page, and a fresh mapping pays a page fault per page of it.
LPVOID CoTaskMemAlloc(size_t cb) {
    if (zel::posix::ShouldFailAllocation()) return nullptr;
    const size_t total = cb + kTaskHeader;
    if (total < cb) return nullptr;
    void* block;
    if (total >= kMappedTaskBlock) {
        block = g_spareBlock.exchange(nullptr);
        if (block && *static_cast<size_t*>(block) < total) {
            munmap(block, *static_cast<size_t*>(block));
            block = nullptr;
        }
        if (block) return static_cast<char*>(block) + kTaskHeader;  // keeps its own, larger size
        block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        // In huge pages where the system allows: an array of a million records otherwise pays a
        // fault for each of its 4 KiB pages, which made decoding it cost twice as much a record.
        madvise(block, total, MADV_HUGEPAGE);
    } else {
        block = std::malloc(total);
        if (!block) return nullptr;
    }
    *static_cast<size_t*>(block) = total;
    return static_cast<char*>(block) + kTaskHeader;
}

void CoTaskMemFree(LPVOID pv) {
    if (!pv) return;
    void* block = static_cast<char*>(pv) - kTaskHeader;
    const size_t total = *static_cast<size_t*>(block);
    if (total < kMappedTaskBlock) {
        std::free(block);
        return;
    }
    if (total <= kSpareLimit) block = g_spareBlock.exchange(block);
    if (block) munmap(block, *static_cast<size_t*>(block));
}

}  // extern "C"
