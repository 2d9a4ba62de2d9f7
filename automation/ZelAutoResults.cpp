/*
 * Turns search records into automation objects without copying them. AddPage stores raw pointers
 * into a page enumerator's array and keeps that page referenced; the finished set is then shared
 * by the collection, its enumerators and its record objects, so a record outlives the collection
 * it was taken from. MakeRecordObject joins the two halves: ObjectOf names the class for a record
 * type, and the new object holds both the set and the record's address. Records that come from a
 * watch or a single read are first copied into a one-page set by CopiedSignals, so the same
 * classes serve them.
 */
#include "automation/ZelAutoResults.h"

#include "automation/ZelAutoErrors.h"
#include "automation/ZelAutoText.h"
#include "com/ZelComObject.h"
#include "com/ZelCursor.h"
#include "com/ZelDispatch.h"
#include "enum/ZelEnum.h"

#include <charconv>
#include <string>

namespace zel::automation {
namespace {

using OleText = std::basic_string<OLECHAR>;

// A Long for digital and group values (a Double beyond its range, so that no 32-bit group
// value turns negative); a Double for analog ones, the one the float's shortest text reads as,
// so that 0.1 shows as 0.1.
void PutValue(const ZelIOSignalValue& value, VARIANT* out) noexcept {
    // Whatever out held before is overwritten, not released, so callers pass a VARIANT that owns
    // nothing.
    VariantInit(out);
    if (value.bIsDigital) {
        // 0x7FFFFFFF still fits a Long and goes out as 2147483647; 0x80000000 would read as
        // -2147483648 there, so it goes out as the Double 2147483648.
        if (value.value.digital <= 0x7FFFFFFFu) {
            out->vt = VT_I4;
            out->lVal = static_cast<LONG>(value.value.digital);
        } else {
            out->vt = VT_R8;
            out->dblVal = value.value.digital;
        }
        return;
    }
    // Widening the float 0.1 directly gives 0.10000000149011612. Its shortest text is "0.1", and
    // reading that text back as a double gives the nearest double to 0.1. 32 characters are more
    // than the shortest form of a float needs.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value.value.analog).ptr;
    // Starts as the plainly widened value, because from_chars leaves d untouched when it cannot
    // read the text.
    double d = value.value.analog;
    std::from_chars(text, end, d);
    out->vt = VT_R8;
    out->dblVal = d;
}

// The two overloads let SignalObject read both record types alike: the plain record has a single
// value, the extended one a logical and a physical value, of which the logical one counts as the
// signal's value.
const ZelIOSignalValue& Logical(const ZelIOSignalObject& r) noexcept {
    return r.signalValue;
}
const ZelIOSignalValue& Logical(const ZelIOSignalObjectEx& r) noexcept {
    return r.logicalValue;
}

// What a record object holds: a record's address and the set that keeps this address valid.
// Dropping set_ while r_ is in use would leave r_ pointing into a freed page.
template <class Record>
class RecordRef {
  protected:
    // record must lie in one of set's pages; nothing here checks it.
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

    // The base class depends on a template parameter, so its members are found only through
    // this->. The classes below derive from a fixed record type and can write r_ alone.
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return CopyBstr(this->r_->name, v); }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR* v) override {
        return CopyText(SignalTypeText(this->r_->type), v);
    }
    HRESULT STDMETHODCALLTYPE get_Value(VARIANT* v) override {
        if (!v) return E_POINTER;
        PutValue(Logical(*this->r_), v);
        return S_OK;
    }
    // The same moment is offered twice: here as an automation date, in get_TimeMs as the record's
    // own number.
    HRESULT STDMETHODCALLTYPE get_Time(DATE* v) override {
        if (!v) return E_POINTER;
        *v = DateFromMs(Logical(*this->r_).time);
        return S_OK;
    }
    // Goes out as a Double, which holds whole numbers exactly up to 2^53.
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

// Adds the physical value, state, unit and access level to what SignalObject gives. It also
// answers to the plain signal's identifier, so a client written for plain signals can use an
// extended one.
class CSignalEx : public SignalObject<IZelAutoSignalEx, IID_IZelAutoSignalEx, ZelIOSignalObjectEx> {
  public:
    using SignalObject::SignalObject;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        // The plain identifier is answered with the extended interface's pointer. This holds only
        // as long as IZelAutoSignalEx begins with the methods of IZelAutoSignal.
        static const InterfaceEntry<CSignalEx> kMap[] = {
            {&IID_IZelAutoSignalEx, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&IID_IZelAutoSignal, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&kDualIid, CastTo<CSignalEx, IZelAutoSignalEx>},
            {&IID_ISupportErrorInfo, CastTo<CSignalEx, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    // Value already reads the logical value, so this is the same property under the name that
    // pairs with PhysicalValue.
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

// Maps a record type to its class and its dual interface. The general template has no body, so
// using a record type without an entry here fails to compile.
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
    // Takes the record's address inside its page, not a copy. i must be below set->size(), since
    // operator[] does not check it.
    Object* object = Object::Make(set, &(*set)[i]);
    if (!object) return nullptr;
    // This reference belongs to the caller, who releases it or hands it on inside a VARIANT.
    object->AddRef();
    // The way to ZelDual leads through the dual interface named by ObjectOf; NewSignalRecord
    // relies on this when it casts the result back down to IZelAutoSignalEx.
    return static_cast<typename ObjectOf<Record>::dual*>(object);
}

// Walks the set by index and makes a record object only when one is fetched. Two passes over the
// same set therefore yield different objects for the same record.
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

    // Fetches up to celt objects from the cursor on. With 5 records, the cursor at 3 and celt 4,
    // it delivers records 3 and 4, reports 2 and returns S_FALSE; a celt of 0 returns S_OK with
    // nothing fetched.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        if (pCeltFetched) *pCeltFetched = 0;
        // A caller who asks for more than one element may get fewer and must be able to learn how
        // many, so the count is optional only for a celt of 0 or 1.
        if (!rgVar || (celt > 1 && !pCeltFetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < celt && next_ < set_->size(); ++n) {
            ZelDual* object = MakeRecordObject(set_, next_);
            if (!object) {
                // The caller gets all or nothing: the objects already placed are released, and the
                // fetched count still reads 0 from above.
                for (ULONG i = 0; i < n; ++i) VariantClear(&rgVar[i]);
                return E_OUTOFMEMORY;
            }
            VariantInit(&rgVar[n]);
            // The VARIANT takes over the reference MakeRecordObject returned, so there is no
            // further AddRef; VariantClear gives it up.
            rgVar[n].vt = kVtObject;
            rgVar[n].punkVal = object;
            ++next_;
        }
        if (pCeltFetched) *pCeltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        return SkipCursor(set_->size(), &next_, celt);
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    // The clone starts at the current position and shares the set; from then on the two cursors
    // move independently.
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) override {
        return CreateComObject<CRecordEnum>(IID_IEnumVARIANT, reinterpret_cast<void**>(ppEnum),
                                            set_, next_);
    }

  private:
    SharedResult<Record> set_;
    std::size_t next_;  // one thread at a time, as with every enumerator
};

// A collection over set; Interface is IZelAutoCollection or one that extends it.
template <class Record, class Interface = IZelAutoCollection,
          const IID& Iid = IID_IZelAutoCollection>
class CCollection : public Dual<Interface, Iid>, public ErrorInfoFor<Iid> {
  public:
    // Takes over the caller's share of the set; the records themselves stay where they are.
    explicit CCollection(SharedResult<Record> set) noexcept : set_(std::move(set)) {}
    virtual ~CCollection() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        // In a plain collection the first two entries carry the same identifier. They differ in
        // CWatchBatch, which inherits this table and so answers both as a batch and as a
        // collection.
        static const InterfaceEntry<CCollection> kMap[] = {
            {&Iid, CastTo<CCollection, Interface>},
            {&IID_IZelAutoCollection, CastTo<CCollection, Interface>},
            {&kDualIid, CastTo<CCollection, Interface>},
            {&IID_ISupportErrorInfo, CastTo<CCollection, ISupportErrorInfo>}};
        return FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(set_->size());
        return S_OK;
    }

    // Finds a record by name or by its one-based number. Anything else raises an error with a text
    // for the script, and *item stays null.
    HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ZelDual** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        // Composing the message can throw, and an exception must not cross a COM call, hence Guard
        // around the whole body.
        return Guard([&]() -> HRESULT {
            const VARIANT& arg = Dereferenced(index);
            // The set's size is no valid index, so it stands for "not found" in the name search.
            std::size_t found = set_->size();
            // A string is taken as a name even when it looks like a number: "3" looks for a record
            // named 3, not for the third one.
            if (arg.vt == VT_BSTR) {
                // A linear search that ignores case by the user's locale. With equal names the
                // first in result order wins; the later ones are reached only by number or by
                // enumeration.
                for (std::size_t i = 0; i < set_->size(); ++i) {
                    if (VarBstrCmp(arg.bstrVal, (*set_)[i].name, LOCALE_USER_DEFAULT,
                                   NORM_IGNORECASE) == VARCMP_EQ) {
                        found = i;
                        break;
                    }
                }
                if (found == set_->size()) {
                    const OleText why = Compose(ErrorSite::ItemName, {arg.bstrVal});
                    return RaiseError(Iid, DISP_E_BADINDEX, why.c_str());
                }
            } else {
                // Read as a Double so that a fraction can be refused instead of being cut off.
                double number = 0;
                if (!NumberIn(arg, &number))
                    return RaiseError(Iid, DISP_E_TYPEMISMATCH, ErrorText(ErrorSite::ItemType));
                // With 3 records 1, 2 and 3 pass, while 0, 4 and 2.5 are refused. The range is
                // tested first, so the conversion to long long meets only numbers between 1 and
                // the size.
                if (number < 1 || number > static_cast<double>(set_->size()) ||
                    number != static_cast<double>(static_cast<long long>(number))) {
                    OLECHAR why[160];
                    wsprintfW(why, ErrorText(ErrorSite::ItemRange),
                              static_cast<ULONG>(set_->size()));
                    // No number is valid in an empty collection, so this text replaces the one
                    // that names a range.
                    if (set_->size() == 0) wsprintfW(why, ErrorText(ErrorSite::ItemEmpty));
                    return RaiseError(Iid, DISP_E_BADINDEX, why);
                }
                // Scripts count from 1, the set from 0: Item(1) is record 0.
                found = static_cast<std::size_t>(number) - 1;
            }
            *item = MakeRecordObject(set_, found);
            return *item ? S_OK : E_OUTOFMEMORY;
        });
    }

    // Each call makes a new enumerator at the first record, so nested loops over one collection do
    // not disturb each other.
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
        return CreateComObject<CRecordEnum<Record>>(IID_IUnknown, reinterpret_cast<void**>(out),
                                                    set_, std::size_t{0});
    }

  private:
    SharedResult<Record> set_;
};

// A collection of the signals in one watch delivery, with the delivery's own facts beside it.
// Count, Item and enumeration come unchanged from CCollection.
class CWatchBatch
    : public CCollection<ZelIOSignalObjectEx, IZelAutoWatchBatch, IID_IZelAutoWatchBatch> {
  public:
    CWatchBatch(SharedResult<ZelIOSignalObjectEx> set, ULONG cookie, bool full,
                ULONGLONG coalesced) noexcept
        : CCollection(std::move(set)), cookie_(cookie), full_(full), coalesced_(coalesced) {}

    // A cookie above 0x7FFFFFFF shows as a negative Long. StopWatch casts it back to the same
    // unsigned value, so it still names the watch.
    HRESULT STDMETHODCALLTYPE get_Cookie(LONG* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<LONG>(cookie_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Full(VARIANT_BOOL* v) override {
        if (!v) return E_POINTER;
        *v = full_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // A 64-bit count does not fit a Long; as a Double it is exact up to 2^53.
    HRESULT STDMETHODCALLTYPE get_Coalesced(DOUBLE* v) override {
        if (!v) return E_POINTER;
        *v = static_cast<DOUBLE>(coalesced_);
        return S_OK;
    }

  private:
    ULONG cookie_;
    bool full_;
    ULONGLONG coalesced_;
};

// A result of its own over copies of records: one page enumerator that owns them.
HRESULT CopiedSignals(const ZelIOSignalObjectEx* first, std::size_t count,
                      SharedResult<ZelIOSignalObjectEx>* out) noexcept {
    return Guard([&]() -> HRESULT {
        ZelSignalExEnum* page = nullptr;
        HRESULT hr = ZelSignalExEnum::Create(&page);
        if (FAILED(hr)) return hr;
        // InitRange takes pointers to non-const, but EnumFlag_Copy makes the page work on copies,
        // so the caller's records are left alone.
        auto* begin = const_cast<ZelIOSignalObjectEx*>(first);
        hr = page->InitRange(begin, begin + count, nullptr, EnumFlag_Copy);
        if (FAILED(hr)) {
            // Until the QueryInterface below nobody holds a reference to page, so it is deleted
            // directly and not released.
            delete page;
            return hr;
        }
        // Owns the page from here on, also when make_shared throws. AddPage takes a reference of
        // its own, and this one ends with the scope.
        ComPtr<IUnknown> held;
        page->QueryInterface(IID_IUnknown, held.put_void());
        auto set = std::make_shared<ResultSet<ZelIOSignalObjectEx>>();
        hr = set->AddPage(held.get());
        if (SUCCEEDED(hr)) *out = std::move(set);
        return hr;
    });
}

}  // namespace

// The copy makes the object independent of the caller's record: ReadSignal destroys its record
// right after this call.
HRESULT NewSignalRecord(const ZelIOSignalObjectEx& record, IZelAutoSignalEx** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    SharedResult<ZelIOSignalObjectEx> set;
    const HRESULT hr = CopiedSignals(&record, 1, &set);
    if (FAILED(hr)) return hr;
    *out = static_cast<IZelAutoSignalEx*>(MakeRecordObject(set, 0));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Copies the records first, so the delivery they came from may go away while a script still holds
// the batch.
HRESULT NewWatchBatch(const ZelIOSignalObjectEx* records, std::size_t count, ULONG cookie,
                      bool full, ULONGLONG coalesced, IZelAutoWatchBatch** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    SharedResult<ZelIOSignalObjectEx> set;
    const HRESULT hr = CopiedSignals(records, count, &set);
    if (FAILED(hr)) return hr;
    return CreateComObject<CWatchBatch>(IID_IZelAutoWatchBatch, reinterpret_cast<void**>(out),
                                        std::move(set), cookie, full, coalesced);
}

// Adds either all records of a page or none. It may run only while the set is being filled, before
// it is shared as const.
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
        // An empty page has nothing to point at, so no reference to it is kept.
        if (count == 0) return S_OK;
        // The page is held before any pointer into it is stored, so records_ does not refer to
        // memory the set has no hold on.
        pages_.emplace_back(page);
        const Record* records = static_cast<const Record*>(first);
        // The room is made up front: if memory is short it throws here, before the first record is
        // added, and the push_back calls below cannot fail halfway.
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

// The template bodies are visible only here, so each record type must be instantiated here for
// other sources to link. A new type needs a line below and an ObjectOf entry.
#define ZEL_RESULT_KIND(Record)       \
    template class ResultSet<Record>; \
    template HRESULT NewCollection(SharedResult<Record>, IZelAutoCollection**) noexcept;
ZEL_RESULT_KIND(ZelIOSignalObject)
ZEL_RESULT_KIND(ZelIOSignalObjectEx)
ZEL_RESULT_KIND(ZelIOUnitObject)
ZEL_RESULT_KIND(ZelIOBusObject)
#undef ZEL_RESULT_KIND

}  // namespace zel::automation
