/*
 * Lets outside sinks hear an object's events: Advise stores a sink under a cookie, Fire copies the
 * sink list and calls the copies through InvokeMember, and Unadvise drops the entry again. The
 * connection point is a member of its EventSource and passes its reference counts on to it, so a
 * reference to either keeps both alive. One mutex guards the sink list and the cookie counter, and
 * it is not held while a sink handles an event. Enumerators run over a snapshot taken at their
 * creation, so they need no lock afterwards.
 */
#include "com/ZelEvents.h"

#include "com/ZelComObject.h"
#include "com/ZelCursor.h"
#include "com/ZelDispatch.h"

#include <olectl.h>

#include <memory>

namespace zel {
namespace {

// Hands out one item of a snapshot with a reference of the caller's.
void HandOut(const ComPtr<IConnectionPoint>& point, IConnectionPoint** out) noexcept {
    *out = point.get();
    point->AddRef();
}
// The reference in pUnk is the caller's to release; the cookie is the one Unadvise takes.
void HandOut(const std::pair<DWORD, ComPtr<IUnknown>>& sink, CONNECTDATA* out) noexcept {
    out->pUnk = sink.second.get();
    out->pUnk->AddRef();
    out->dwCookie = sink.first;
}

// An enumerator over what there was when it was made: Advise and Unadvise afterwards change
// nothing of it, and its clones share the snapshot. It holds what it enumerates, so the
// connection points (and with them their container) live as long as it does.
template <class Enum, const IID& Iid, class Item, class Held>
class Snapshot : public Enum {
  public:
    using Items = std::vector<Held>;
    Snapshot(std::shared_ptr<const Items> items, std::size_t next) noexcept
        : items_(std::move(items)), next_(next) {}
    virtual ~Snapshot() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<Snapshot> kMap[] = {{&Iid, CastTo<Snapshot, Enum>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, Item* out, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        // Without fetched the caller could not tell how many slots were filled, so null is
        // accepted there for at most one item.
        if (!out || (celt > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        // The cursor moves with each item handed out. With 3 items, next_ at 2 and celt 2, one
        // item goes out, n ends at 1 and the result is S_FALSE.
        for (; n < celt && next_ < items_->size(); ++n, ++next_) HandOut((*items_)[next_], &out[n]);
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        return SkipCursor(items_->size(), &next_, celt);
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Enum** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        // The clone starts at the current position and then moves on its own; sharing is possible
        // because the list is const.
        return CreateComObject<Snapshot>(Iid, reinterpret_cast<void**>(ppEnum), items_, next_);
    }

  private:
    std::shared_ptr<const Items> items_;
    std::size_t next_;  // one thread at a time, as with every enumerator
};

using PointEnum = Snapshot<IEnumConnectionPoints, IID_IEnumConnectionPoints, IConnectionPoint*,
                           ComPtr<IConnectionPoint>>;
using ConnectionEnum = Snapshot<IEnumConnections, IID_IEnumConnections, CONNECTDATA,
                                std::pair<DWORD, ComPtr<IUnknown>>>;

}  // namespace

HRESULT EventSource::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    return Guard([&]() -> HRESULT {
        auto points = std::make_shared<PointEnum::Items>();
        points->emplace_back(&point_);
        return CreateComObject<PointEnum>(
            IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum),
            std::shared_ptr<const PointEnum::Items>(points), std::size_t{0});
    });
}

HRESULT EventSource::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    // There is a single connection point, so the search is one comparison with the interface it
    // was built for.
    IID iid;
    point_.GetConnectionInterface(&iid);
    if (!IsEqualIID(riid, iid)) return CONNECT_E_NOCONNECTION;
    *ppCP = &point_;
    // Counts on the EventSource, so a caller holding just the point keeps the whole object alive.
    point_.AddRef();
    return S_OK;
}

HRESULT EventSource::GetClassInfo(ITypeInfo** ppTI) {
    if (!ppTI) return E_POINTER;
    return ModuleTypeInfo(clsid_, ppTI);
}

// The casts pick one base explicitly: both bases derive from IUnknown, so converting this straight
// to IUnknown* would be ambiguous.
IUnknown* EventSource::LookupEvents(REFIID riid) noexcept {
    if (IsEqualIID(riid, IID_IConnectionPointContainer))
        return static_cast<IConnectionPointContainer*>(this);
    if (IsEqualIID(riid, IID_IProvideClassInfo)) return static_cast<IProvideClassInfo*>(this);
    return nullptr;
}

// The copied list holds its own references, so a handler may call Advise or Unadvise without
// deadlock and without disturbing the loop. A sink removed while the loop runs still gets this
// event; one added meanwhile first hears the next.
void EventSource::Fire(DISPID id, VARIANT* args, UINT count) noexcept {
    std::vector<ComPtr<IUnknown>> sinks;
    // An exception leaving this noexcept function would end the process.
    try {
        sinks = point_.Sinks();
    } catch (...) {
        return;  // no memory for the list: no one hears this event
    }
    for (const ComPtr<IUnknown>& sink : sinks) InvokeMember(sink.get(), id, args, count);
}

HRESULT EventSource::Point::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Answered here and not passed to the owner: the point has its own identity although it shares
    // the owner's count.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT EventSource::Point::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT EventSource::Point::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = owner_;
    // owner_ itself is a plain pointer without a reference, since a counted one from member to
    // container would keep the object alive forever.
    owner_->AddRef();
    return S_OK;
}

HRESULT EventSource::Point::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    ComPtr<IUnknown> sink;
    // Runs before the lock is taken, because QueryInterface is the sink's own code. The pointer
    // kept is the one returned for the source interface.
    if (FAILED(pUnkSink->QueryInterface(iid_, sink.put_void()))) return CONNECT_E_CANNOTCONNECT;
    return Guard([&]() -> HRESULT {
        std::lock_guard<std::mutex> hold(lock_);
        // The entry is stored before the counter moves, so a failed allocation uses up no cookie
        // and leaves the caller's at 0. The first cookie given out is 1.
        sinks_.emplace_back(nextCookie_, std::move(sink));
        *pdwCookie = nextCookie_++;
        return S_OK;
    });
}

HRESULT EventSource::Point::Unadvise(DWORD dwCookie) {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the mutex is
    // unlocked first and the reference dropped after.
    ComPtr<IUnknown> gone;  // released outside the lock: the sink may call back
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->first != dwCookie) continue;
        gone = std::move(it->second);
        sinks_.erase(it);
        return S_OK;
    }
    // Also the answer to a second Unadvise with the same cookie.
    return CONNECT_E_NOCONNECTION;
}

HRESULT EventSource::Point::EnumConnections(IEnumConnections** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    return Guard([&]() -> HRESULT {
        std::shared_ptr<const ConnectionEnum::Items> sinks;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The copy takes a reference to each sink, so the enumerator keeps them alive even
            // after Unadvise.
            sinks = std::make_shared<ConnectionEnum::Items>(sinks_);
        }
        return CreateComObject<ConnectionEnum>(
            IID_IEnumConnections, reinterpret_cast<void**>(ppEnum), sinks, std::size_t{0});
    });
}

// The references in the result keep the sinks valid once the lock is gone.
std::vector<ComPtr<IUnknown>> EventSource::Point::Sinks() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(sinks_.size());
    for (const auto& s : sinks_) out.push_back(s.second);
    return out;
}

}  // namespace zel
