#include "automation/ZelAutoResults.h"

#include "automation/ZelAutoText.h"
#include "com/ZelComObject.h"
#include "com/ZelDispatch.h"

#include <charconv>
#include <string>

namespace zel::automation {
namespace {

using OleText = std::basic_string<OLECHAR>;

// A Long for digital and group values (a Double beyond its range, so that no 32-bit group
// value turns negative); a Double for analog ones, the one the float's shortest text reads as,
// so that 0.1 shows as 0.1.
void PutValue(const ZelIOSignalValue& value, VARIANT* out) noexcept {
    VariantInit(out);
    if (value.bIsDigital) {
        if (value.value.digital <= 0x7FFFFFFFu) {
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(value.value.digital);
        } else {
            out->vt = VT_R8;
            out->dblVal = value.value.digital;
        }
        return;
    }
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value.value.analog).ptr;
    double d = value.value.analog;
    std::from_chars(text, end, d);
    out->vt = VT_R8;
    out->dblVal = d;
}

const ZelIOSignalValue& Logical(const ZelIOSignalObject& r) noexcept {
    return r.signalValue;
}
const ZelIOSignalValue& Logical(const ZelIOSignalObjectEx& r) noexcept {
    return r.logicalValue;
}

template <class Record>
class RecordRef {
  protected:
    RecordRef(SharedResult<Record> set, const Record* record) noexcept
        : set_(std::move(set)), r_(record) {}
    virtual ~RecordRef() = default;
    SharedResult<Record> set_;  // keeps the page that holds the record
    const Record* r_;
};

// The members of IZelAutoSignal, for plain and extended records alike.
template <class Interface, const IID& Iid, class Record>
class SignalObject : public Dual<Interface, Iid>,
                     public ErrorInfoFor<Iid>,
                     protected RecordRef<Record> {
  public:
    using RecordRef<Record>::RecordRef;

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return CopyBstr(this->r_->name, v); }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override {
        return CopyText(SignalTypeText(this->r_->type), v);
    }
    HRESULT STDMETHODCALLTYPE get_Value(VARIANT* v) override {
        if (!v) return E_POINTER;
        PutValue(Logical(*this->r_), v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Time(DATE* v) override {
        if (!v) return E_POINTER;
        *v = DateFromMs(Logical(*this->r_).time);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TimeMs(DOUBLE* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<DOUBLE>(Logical(*this->r_).time);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Quality(BSTR* v) override {
        return CopyText(QualityText(Logical(*this->r_).quality), v);
    }
};

class CSignal : public SignalObject<IZelAutoSignal, IID_IZelAutoSignal, ZelIOSignalObject> {
  public:
    using SignalObject::SignalObject;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CSignal> kMap[] = {
            {&IID_IZelAutoSignal, CastTo<CSignal, IZelAutoSignal>},
            {&kDualIid, CastTo<CSignal, IZelAutoSignal>},
            {&IID_ISupportErrorInfo, CastTo<CSignal, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }
};

class CSignalEx : public SignalObject<IZelAutoSignalEx, IID_IZelAutoSignalEx, ZelIOSignalObjectEx> {
  public:
    using SignalObject::SignalObject;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CSignalEx> kMap[] = {
            {&IID_IZelAutoSignalEx, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&IID_IZelAutoSignal, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&kDualIid, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&IID_ISupportErrorInfo, CastTo<CSignalEx, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_LogicalValue(VARIANT* v) override { return get_Value(v); }
    HRESULT STDMETHODCALLTYPE get_PhysicalValue(VARIANT* v) override {
        if (!v) return E_POINTER;
        PutValue(r_->physicalValue, v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalTime(DATE* v) override {
        if (!v) return E_POINTER;
        *v = DateFromMs(r_->physicalValue.time);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalQuality(BSTR* v) override {
        return CopyText(QualityText(r_->physicalValue.quality), v);
    }
    HRESULT STDMETHODCALLTYPE get_Blocked(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        *v = r_->logicalState == IOSignalLogicalState_Blocked ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Unit(BSTR* v) override { return CopyBstr(r_->unit, v); }
    HRESULT STDMETHODCALLTYPE get_Access(LONG* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<LONG>(r_->accessLevel);
        return S_OK;
    }
};

class CUnit : public Dual<IZelAutoUnit, IID_IZelAutoUnit>,
              public ErrorInfoFor<IID_IZelAutoUnit>,
              protected RecordRef<ZelIOUnitObject> {
  public:
    using RecordRef::RecordRef;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CUnit> kMap[] = {
            {&IID_IZelAutoUnit, CastTo<CUnit, IZelAutoUnit>},
            {&kDualIid, CastTo<CUnit, IZelAutoUnit>},
            {&IID_ISupportErrorInfo, CastTo<CUnit, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return CopyBstr(r_->name, v); }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override { return CopyBstr(r_->type, v); }
    HRESULT STDMETHODCALLTYPE get_Bus(BSTR* v) override { return CopyBstr(r_->bus, v); }
    HRESULT STDMETHODCALLTYPE get_Address(BSTR* v) override { return CopyBstr(r_->address, v); }
    HRESULT STDMETHODCALLTYPE get_LogicalState(BSTR* v) override {
        return CopyText(UnitLogicalText(r_->logicalState), v);
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalState(BSTR* v) override {
        return CopyText(UnitPhysicalText(r_->physicalState), v);
    }
    HRESULT STDMETHODCALLTYPE get_Access(LONG* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<LONG>(r_->accessLevel);
        return S_OK;
    }
};

class CBus : public Dual<IZelAutoBus, IID_IZelAutoBus>,
             public ErrorInfoFor<IID_IZelAutoBus>,
             protected RecordRef<ZelIOBusObject> {
  public:
    using RecordRef::RecordRef;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CBus> kMap[] = {
            {&IID_IZelAutoBus, CastTo<CBus, IZelAutoBus>},
            {&kDualIid, CastTo<CBus, IZelAutoBus>},
            {&IID_ISupportErrorInfo, CastTo<CBus, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return CopyBstr(r_->name, v); }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override { return CopyBstr(r_->type, v); }
    HRESULT STDMETHODCALLTYPE get_LogicalState(BSTR* v) override {
        return CopyText(BusLogicalText(r_->logicalState), v);
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalState(BSTR* v) override {
        return CopyText(BusPhysicalText(r_->physicalState), v);
    }
    HRESULT STDMETHODCALLTYPE get_Access(LONG* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<LONG>(r_->accessLevel);
        return S_OK;
    }
};

template <class Record>
struct ObjectOf;
template <>
struct ObjectOf<ZelIOSignalObject> {
    using type = CSignal;
    using dual = IZelAutoSignal;
};
template <>
struct ObjectOf<ZelIOSignalObjectEx> {
    using type = CSignalEx;
    using dual = IZelAutoSignalEx;
};
template <>
struct ObjectOf<ZelIOUnitObject> {
    using type = CUnit;
    using dual = IZelAutoUnit;
};
template <>
struct ObjectOf<ZelIOBusObject> {
    using type = CBus;
    using dual = IZelAutoBus;
};

// The object of record i, with one reference for the caller; null when memory is short.
template <class Record>
ZelDual* MakeRecordObject(const SharedResult<Record>& set, std::size_t i) noexcept {
    using Object = ComObject<typename ObjectOf<Record>::type>;
    Object* object = Object::Make(set, &(*set)[i]);
    if (!object) return nullptr;
    object->AddRef();
    return static_cast<typename ObjectOf<Record>::dual*>(object);
}

template <class Record>
class CRecordEnum : public IEnumVARIANT {
  public:
    CRecordEnum(SharedResult<Record> set, std::size_t next) noexcept
        : set_(std::move(set)), next_(next) {}
    virtual ~CRecordEnum() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CRecordEnum> kMap[] = {
            {&IID_IEnumVARIANT, CastTo<CRecordEnum, IEnumVARIANT>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        if (pCeltFetched) *pCeltFetched = 0;
        if (!rgVar || (celt > 1 && !pCeltFetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < celt && next_ < set_->size(); ++n) {
            ZelDual* object = MakeRecordObject(set_, next_);
            if (!object) {
                for (ULONG i = 0; i < n; ++i) VariantClear(&rgVar[i]);
                return E_OUTOFMEMORY;
            }
            VariantInit(&rgVar[n]);
            rgVar[n].vt = kVtObject;
            rgVar[n].punkVal = object;
            ++next_;
        }
        if (pCeltFetched) *pCeltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        const std::size_t left = set_->size() - next_;
        if (celt > left) {
            next_ = set_->size();
            return S_FALSE;
        }
        next_ += celt;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) override {
        return CreateComObject<CRecordEnum>(IID_IEnumVARIANT, reinterpret_cast<void**>(ppEnum),
                                            set_, next_);
    }

  private:
    SharedResult<Record> set_;
    std::size_t next_;  // one thread at a time, as with every enumerator
};

// A whole number from an automation index argument; false for anything else.
bool WholeNumber(const VARIANT& v, double* out) noexcept {
    switch (v.vt) {
        case VT_I2:
            *out = v.iVal;
            return true;
        case VT_I4:
            *out = v.lVal;
            return true;
        case VT_UI4:
            *out = v.ulVal;
            return true;
        case VT_R4:
            *out = v.fltVal;
            return true;
        case VT_R8:
            *out = v.dblVal;
            return true;
        default:
            return false;
    }
}

template <class Record>
class CCollection : public Dual<IZelAutoCollection, IID_IZelAutoCollection>,
                    public ErrorInfoFor<IID_IZelAutoCollection> {
  public:
    explicit CCollection(SharedResult<Record> set) noexcept : set_(std::move(set)) {}
    virtual ~CCollection() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CCollection> kMap[] = {
            {&IID_IZelAutoCollection, CastTo<CCollection, IZelAutoCollection>},
            {&kDualIid, CastTo<CCollection, IZelAutoCollection>},
            {&IID_ISupportErrorInfo, CastTo<CCollection, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(set_->size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ZelDual** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        return Guard([&]() -> HRESULT {
            const VARIANT& arg = Dereferenced(index);
            std::size_t found = set_->size();
            if (arg.vt == VT_BSTR) {
                for (std::size_t i = 0; i < set_->size(); ++i) {
                    if (VarBstrCmp(arg.bstrVal, (*set_)[i].name, LOCALE_USER_DEFAULT,
                                   NORM_IGNORECASE) == VARCMP_EQ) {
                        found = i;
                        break;
                    }
                }
                if (found == set_->size()) {
                    OleText why = OLESTR("Item(\"");
                    why += arg.bstrVal ? arg.bstrVal : OLESTR("");
                    why += OLESTR("\"): no record of this collection has that name");
                    return RaiseError(IID_IZelAutoCollection, DISP_E_BADINDEX, why.c_str());
                }
            } else {
                double number = 0;
                if (!WholeNumber(arg, &number))
                    return RaiseError(IID_IZelAutoCollection, DISP_E_TYPEMISMATCH,
                                      OLESTR("Item: the index must be a number from 1 to Count "
                                             "or a record's name"));
                if (number < 1 || number > static_cast<double>(set_->size()) ||
                    number != static_cast<double>(static_cast<long long>(number))) {
                    OLECHAR why[160];
                    wsprintfW(why, OLESTR("Item: the index is not a whole number from 1 to %lu"),
                              static_cast<ULONG>(set_->size()));
                    if (set_->size() == 0) wsprintfW(why, OLESTR("Item: the collection is empty"));
                    return RaiseError(IID_IZelAutoCollection, DISP_E_BADINDEX, why);
                }
                found = static_cast<std::size_t>(number) - 1;
            }
            *item = MakeRecordObject(set_, found);
            return *item ? S_OK : E_OUTOFMEMORY;
        });
    }

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
        return CreateComObject<CRecordEnum<Record>>(IID_IUnknown, reinterpret_cast<void**>(out),
                                                    set_, std::size_t{0});
    }

  private:
    SharedResult<Record> set_;
};

}  // namespace

template <class Record>
HRESULT ResultSet<Record>::AddPage(IUnknown* page) noexcept {
    return Guard([&]() -> HRESULT {
        ComPtr<IZelEnumInternal> internal;
        HRESULT hr = page->QueryInterface(IID_IZelEnumInternal, internal.put_void());
        if (FAILED(hr)) return hr;
        ULONG count = 0;
        void* first = nullptr;
        hr = internal->GetElements(&count, &first);
        if (FAILED(hr)) return hr;
        if (count == 0) return S_OK;
        pages_.emplace_back(page);
        const Record* records = static_cast<const Record*>(first);
        records_.reserve(records_.size() + count);
        for (ULONG i = 0; i < count; ++i) records_.push_back(records + i);
        return S_OK;
    });
}

template <class Record>
HRESULT NewCollection(SharedResult<Record> result, IZelAutoCollection** out) noexcept {
    return CreateComObject<CCollection<Record>>(IID_IZelAutoCollection,
                                                reinterpret_cast<void**>(out), std::move(result));
}

#define ZEL_RESULT_KIND(Record)       \
    template class ResultSet<Record>; \
    template HRESULT NewCollection(SharedResult<Record>, IZelAutoCollection**) noexcept;
ZEL_RESULT_KIND(ZelIOSignalObject)
ZEL_RESULT_KIND(ZelIOSignalObjectEx)
ZEL_RESULT_KIND(ZelIOUnitObject)
ZEL_RESULT_KIND(ZelIOBusObject)
#undef ZEL_RESULT_KIND

}  // namespace zel::automation
