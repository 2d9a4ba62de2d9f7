/*
 * Holds the criteria of a signal, unit or bus search and turns a caller's argument into a record
 * with its own strings. Each filter class keeps one record in FilterState, where a setter stores
 * the value and marks it in method, while Kind<Props> supplies what differs between the three.
 * ReadFilter accepts no filter at all, a name pattern or one of these objects, reached through
 * IZelAutoFilterInternal, and fills a FilterCopy. That copy shares no string with the object, so
 * later changes to the filter do not reach it.
 */
#include "automation/ZelAutoFilters.h"

#include "automation/ZelAutoErrors.h"
#include "automation/ZelAutoText.h"
#include "com/ZelDispatch.h"

namespace zel::automation {
namespace {

using OleText = std::basic_string<OLECHAR>;

// What differs between the three kinds of filter record.
template <class Props>
struct Kind;
// The primary template has no body, so a record type without a specialization does not compile.
// Strings must list every BSTR of the record: one left out would leak in ~FilterState, and in a
// FilterCopy would still point at the source's string.
template <>
struct Kind<ZelIOSignalSearchProperties> {
    static constexpr const IID& iid = IID_IZelAutoSignalFilter;
    static constexpr ErrorSite argumentError = ErrorSite::SignalFilterArgument;
    static constexpr ULONG byName = kSignalByName;
    static constexpr std::size_t kStrings = 4;
    static BSTR* Strings(ZelIOSignalSearchProperties& p, std::size_t i) noexcept {
        BSTR* all[kStrings] = {&p.name, &p.unit, &p.bus, &p.category};
        return all[i];
    }
};
template <>
struct Kind<ZelIOUnitSearchProperties> {
    static constexpr const IID& iid = IID_IZelAutoUnitFilter;
    static constexpr ErrorSite argumentError = ErrorSite::UnitFilterArgument;
    static constexpr ULONG byName = kUnitByName;
    static constexpr std::size_t kStrings = 3;
    static BSTR* Strings(ZelIOUnitSearchProperties& p, std::size_t i) noexcept {
        BSTR* all[kStrings] = {&p.name, &p.type, &p.bus};
        return all[i];
    }
};
template <>
struct Kind<ZelIOBusSearchProperties> {
    static constexpr const IID& iid = IID_IZelAutoBusFilter;
    static constexpr ErrorSite argumentError = ErrorSite::BusFilterArgument;
    static constexpr ULONG byName = kBusByName;
    static constexpr std::size_t kStrings = 2;
    static BSTR* Strings(ZelIOBusSearchProperties& p, std::size_t i) noexcept {
        BSTR* all[kStrings] = {&p.name, &p.type};
        return all[i];
    }
};

// VARIANT_TRUE is -1, so the 1 that SetFlag stores cannot be handed out as it is.
VARIANT_BOOL Bool(LONG v) noexcept {
    return v ? VARIANT_TRUE : VARIANT_FALSE;
}

// The state every filter object shares: its record, the strings it owns, and the property
// routines over them.
template <class Props>
class FilterState : public IZelAutoFilterInternal {
  public:
    const void* STDMETHODCALLTYPE Properties(REFIID kind) override {
        // A filter of another kind answers null, which keeps ReadFilter from reading a unit record
        // as a signal record. The pointer leads to the live record, so the caller needs a
        // reference on this object while it reads.
        return IsEqualIID(kind, Kind<Props>::iid) ? &props_ : nullptr;
    }

  protected:
    HRESULT GetText(BSTR field, BSTR* out) noexcept { return CopyBstr(field, out); }
    // Sets the string field (one of props_'s) to a copy of value and selects bit.
    HRESULT SetText(BSTR* field, ULONG bit, BSTR value) noexcept {
        // The copy is made before the old string is freed, so running out of memory leaves the
        // field as it was. A null value has length 0 and becomes an empty string, and still counts
        // as set.
        BSTR copy = SysAllocStringLen(value, SysStringLen(value));
        if (!copy)
            return RaiseError(Kind<Props>::iid, E_OUTOFMEMORY, ErrorText(ErrorSite::OutOfMemory));
        SysFreeString(*field);
        *field = copy;
        // The setters add bits and do not take any away: a name set to "" stays selected. Dropping
        // a criterion takes a fresh filter object.
        props_.method |= bit;
        return S_OK;
    }
    HRESULT GetFlag(LONG field, VARIANT_BOOL* out) noexcept {
        if (!out) return E_POINTER;
        *out = Bool(field);
        return S_OK;
    }
    // Any nonzero value is stored as 1. A bit of 0 leaves method alone, which put_Inverted uses:
    // inverting is not a criterion of its own.
    HRESULT SetFlag(LONG* field, ULONG bit, VARIANT_BOOL value) noexcept {
        *field = value ? 1 : 0;
        props_.method |= bit;
        return S_OK;
    }

    virtual ~FilterState() {
        for (std::size_t i = 0; i < Kind<Props>::kStrings; ++i)
            SysFreeString(*Kind<Props>::Strings(props_, i));
    }

    Props props_{};
};

class CSignalFilter : public Dual<IZelAutoSignalFilter, IID_IZelAutoSignalFilter>,
                      public ErrorInfoFor<IID_IZelAutoSignalFilter>,
                      public FilterState<ZelIOSignalSearchProperties> {
  public:
    // The last entry is what ReadFilter asks for; without it the object would be refused as a type
    // mismatch. kDualIid leads to the same interface pointer as the filter's own IID.
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CSignalFilter> kMap[] = {
            {&IID_IZelAutoSignalFilter, CastTo<CSignalFilter, IZelAutoSignalFilter>},
            {&kDualIid, CastTo<CSignalFilter, IZelAutoSignalFilter>},
            {&IID_ISupportErrorInfo, CastTo<CSignalFilter, ISupportErrorInfo>},
            {&IID_IZelAutoFilterInternal, CastTo<CSignalFilter, IZelAutoFilterInternal>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return GetText(props_.name, v); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
        return SetText(&props_.name, kSignalByName, v);
    }
    HRESULT STDMETHODCALLTYPE get_Types(BSTR* v) override {
        if (!v) return E_POINTER;
        *v = SignalTypesText(props_.type);
        return *v ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_Types(BSTR v) override {
        // Parsing goes into a local, so a bad list leaves both the type set and method unchanged.
        // A good one replaces the earlier set and does not add to it.
        ULONG bits = 0;
        const OLECHAR* bad = nullptr;
        if (!ParseSignalTypes(v ? v : OLESTR(""), &bits, &bad)) {
            const OleText why = Compose(ErrorSite::TypesList, {v});
            return RaiseError(IID_IZelAutoSignalFilter, E_INVALIDARG, why.c_str());
        }
        props_.type = bits;
        props_.method |= kSignalByType;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Unit(BSTR* v) override { return GetText(props_.unit, v); }
    HRESULT STDMETHODCALLTYPE put_Unit(BSTR v) override {
        return SetText(&props_.unit, kSignalByUnit, v);
    }
    HRESULT STDMETHODCALLTYPE get_Bus(BSTR* v) override { return GetText(props_.bus, v); }
    HRESULT STDMETHODCALLTYPE put_Bus(BSTR v) override {
        return SetText(&props_.bus, kSignalByBus, v);
    }
    HRESULT STDMETHODCALLTYPE get_Category(BSTR* v) override { return GetText(props_.category, v); }
    HRESULT STDMETHODCALLTYPE put_Category(BSTR v) override {
        return SetText(&props_.category, kSignalByCategory, v);
    }
    HRESULT STDMETHODCALLTYPE get_Blocked(VARIANT_BOOL* v) override {
        return GetFlag(props_.blocked, v);
    }
    HRESULT STDMETHODCALLTYPE put_Blocked(VARIANT_BOOL v) override {
        return SetFlag(&props_.blocked, kSignalByBlocked, v);
    }
    HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* v) override {
        return GetFlag(props_.bInvertedSearch, v);
    }
    HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL v) override {
        return SetFlag(&props_.bInvertedSearch, 0, v);
    }
};

// Works as CSignalFilter does, over a unit record: name, type, bus and the disabled flag are the
// criteria, each marked by its kUnitBy bit.
class CUnitFilter : public Dual<IZelAutoUnitFilter, IID_IZelAutoUnitFilter>,
                    public ErrorInfoFor<IID_IZelAutoUnitFilter>,
                    public FilterState<ZelIOUnitSearchProperties> {
  public:
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CUnitFilter> kMap[] = {
            {&IID_IZelAutoUnitFilter, CastTo<CUnitFilter, IZelAutoUnitFilter>},
            {&kDualIid, CastTo<CUnitFilter, IZelAutoUnitFilter>},
            {&IID_ISupportErrorInfo, CastTo<CUnitFilter, ISupportErrorInfo>},
            {&IID_IZelAutoFilterInternal, CastTo<CUnitFilter, IZelAutoFilterInternal>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return GetText(props_.name, v); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
        return SetText(&props_.name, kUnitByName, v);
    }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override { return GetText(props_.type, v); }
    HRESULT STDMETHODCALLTYPE put_Type(BSTR v) override {
        return SetText(&props_.type, kUnitByType, v);
    }
    HRESULT STDMETHODCALLTYPE get_Bus(BSTR* v) override { return GetText(props_.bus, v); }
    HRESULT STDMETHODCALLTYPE put_Bus(BSTR v) override {
        return SetText(&props_.bus, kUnitByBus, v);
    }
    HRESULT STDMETHODCALLTYPE get_Disabled(VARIANT_BOOL* v) override {
        return GetFlag(props_.disabled, v);
    }
    HRESULT STDMETHODCALLTYPE put_Disabled(VARIANT_BOOL v) override {
        return SetFlag(&props_.disabled, kUnitByDisabled, v);
    }
    HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* v) override {
        return GetFlag(props_.bInvertedSearch, v);
    }
    HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL v) override {
        return SetFlag(&props_.bInvertedSearch, 0, v);
    }
};

// Works as CSignalFilter does, over a bus record, where name, type and the stopped flag are the
// criteria.
class CBusFilter : public Dual<IZelAutoBusFilter, IID_IZelAutoBusFilter>,
                   public ErrorInfoFor<IID_IZelAutoBusFilter>,
                   public FilterState<ZelIOBusSearchProperties> {
  public:
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CBusFilter> kMap[] = {
            {&IID_IZelAutoBusFilter, CastTo<CBusFilter, IZelAutoBusFilter>},
            {&kDualIid, CastTo<CBusFilter, IZelAutoBusFilter>},
            {&IID_ISupportErrorInfo, CastTo<CBusFilter, ISupportErrorInfo>},
            {&IID_IZelAutoFilterInternal, CastTo<CBusFilter, IZelAutoFilterInternal>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return GetText(props_.name, v); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
        return SetText(&props_.name, kBusByName, v);
    }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override { return GetText(props_.type, v); }
    HRESULT STDMETHODCALLTYPE put_Type(BSTR v) override {
        return SetText(&props_.type, kBusByType, v);
    }
    HRESULT STDMETHODCALLTYPE get_Stopped(VARIANT_BOOL* v) override {
        return GetFlag(props_.stopped, v);
    }
    HRESULT STDMETHODCALLTYPE put_Stopped(VARIANT_BOOL v) override {
        return SetFlag(&props_.stopped, kBusByStopped, v);
    }
    HRESULT STDMETHODCALLTYPE get_Inverted(VARIANT_BOOL* v) override {
        return GetFlag(props_.bInvertedSearch, v);
    }
    HRESULT STDMETHODCALLTYPE put_Inverted(VARIANT_BOOL v) override {
        return SetFlag(&props_.bInvertedSearch, 0, v);
    }
};

}  // namespace

template <class Props>
bool FilterCopy<Props>::Assign(const Props& props) noexcept {
    // This takes over the source's pointers first; the loop then swaps each for a string of this
    // object's own. Between the two the record borrows strings it does not own.
    props_ = props;
    for (std::size_t i = 0; i < Kind<Props>::kStrings; ++i) {
        BSTR* field = Kind<Props>::Strings(props_, i);
        strings_[i].reset(*field ? SysAllocStringLen(*field, SysStringLen(*field)) : nullptr);
        if (*field && !strings_[i]) {
            *field = nullptr;
            // After false the fields past i still point at the source's strings, so the record
            // must not be used.
            return false;
        }
        *field = strings_[i].get();
    }
    return true;
}

template <class Props>
bool FilterCopy<Props>::AssignName(const OLECHAR* pattern) noexcept {
    Props props{};
    props.method = Kind<Props>::byName;
    // This temporary lives until Assign has made its own copy. A null pattern would end as false,
    // the same as no memory, so ReadFilter passes "" for a null BSTR.
    Bstr name(SysAllocString(pattern));
    if (!name) return false;
    props.name = name.get();
    return Assign(props);
}

// The member bodies are in this file, so other source files can link only to the kinds
// instantiated here; a new kind needs a line here and one for ReadFilter below.
template class FilterCopy<ZelIOSignalSearchProperties>;
template class FilterCopy<ZelIOUnitSearchProperties>;
template class FilterCopy<ZelIOBusSearchProperties>;

// The IID and the type of out must name the same interface, because the cast to void** hides a
// mismatch from the compiler. The new object starts with an empty record.
HRESULT NewSignalFilter(IZelAutoSignalFilter** out) noexcept {
    return CreateComObject<CSignalFilter>(IID_IZelAutoSignalFilter, reinterpret_cast<void**>(out));
}
HRESULT NewUnitFilter(IZelAutoUnitFilter** out) noexcept {
    return CreateComObject<CUnitFilter>(IID_IZelAutoUnitFilter, reinterpret_cast<void**>(out));
}
HRESULT NewBusFilter(IZelAutoBusFilter** out) noexcept {
    return CreateComObject<CBusFilter>(IID_IZelAutoBusFilter, reinterpret_cast<void**>(out));
}

template <class Props>
HRESULT ReadFilter(const VARIANT& argument, const OLECHAR* argName, FilterCopy<Props>* out,
                   std::basic_string<OLECHAR>* why) noexcept {
    // Compose may throw std::bad_alloc, which must not leave a noexcept function, so the body runs
    // inside Guard.
    return Guard([&]() -> HRESULT {
        const VARIANT& arg = Dereferenced(argument);
        IUnknown* object = ObjectIn(arg);
        // An object variant with a null pointer is the caller's Nothing. The type test is needed
        // because a number holds no object either, and must go on to the mismatch.
        const bool nothing = (arg.vt == kVtObject || arg.vt == VT_UNKNOWN) && !object;
        // No filter given becomes a record with no criterion selected. That differs from "", which
        // selects by name with an empty pattern.
        if (IsMissing(arg) || arg.vt == VT_NULL || nothing)
            return out->Assign(Props{}) ? S_OK : E_OUTOFMEMORY;
        if (arg.vt == VT_BSTR)
            return out->AssignName(arg.bstrVal ? arg.bstrVal : OLESTR("")) ? S_OK : E_OUTOFMEMORY;
        if (object) {
            ComPtr<IZelAutoFilterInternal> filter;
            if (SUCCEEDED(object->QueryInterface(IID_IZelAutoFilterInternal, filter.put_void()))) {
                // A unit filter passed for a signal search gets this far, receives null and falls
                // through to the mismatch below.
                if (const void* props = filter->Properties(Kind<Props>::iid))
                    return out->Assign(*static_cast<const Props*>(props)) ? S_OK : E_OUTOFMEMORY;
            }
        }
        *why = Compose(Kind<Props>::argumentError, {argName});
        return DISP_E_TYPEMISMATCH;
    });
}

template HRESULT ReadFilter(const VARIANT&, const OLECHAR*,
                            FilterCopy<ZelIOSignalSearchProperties>*, std::basic_string<OLECHAR>*);
template HRESULT ReadFilter(const VARIANT&, const OLECHAR*, FilterCopy<ZelIOUnitSearchProperties>*,
                            std::basic_string<OLECHAR>*);
template HRESULT ReadFilter(const VARIANT&, const OLECHAR*, FilterCopy<ZelIOBusSearchProperties>*,
                            std::basic_string<OLECHAR>*);

}  // namespace zel::automation
