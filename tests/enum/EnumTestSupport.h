// Shared pieces of the enumerator tests: the four record kinds described once, enumerators built
// the way a decoder builds them, and holders that free fetched records.
#pragma once

#include "enum/ZelEnum.h"
#include "platform/ZelHolders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace enumtest {

using OleString = std::basic_string<OLECHAR>;

inline OleString Text(const OLECHAR* prefix, int i) {
    OleString s(prefix);
    for (char c : std::to_string(i)) s.push_back(static_cast<OLECHAR>(c));
    return s;
}

// The string of record i: prefix and index; record 1 has all its strings null.
inline BSTR RecordString(const OLECHAR* prefix, int i) {
    return i == 1 ? nullptr : SysAllocString(Text(prefix, i).c_str());
}

template <class EnumT, class InterfaceT, class RecordT, const IID* iid>
struct KindOf {
    using Enum = EnumT;
    using Interface = InterfaceT;
    using Record = RecordT;
    static constexpr const IID* kIid = iid;
};

// A record kind: its enumerator, interface and the string members the caller must free. Fill
// gives record i distinct values in every field.
struct SignalKind
    : KindOf<zel::ZelSignalEnum, IEnumZelIOSignal, ZelIOSignalObject, &IID_IEnumZelIOSignal> {
    static constexpr BSTR Record::*kStrings[] = {&Record::name};
    static void Fill(Record& r, int i) {
        r.name = RecordString(OLESTR("sig_"), i);
        r.type = static_cast<ZelIOSignalType>(i % 6);
        r.signalValue.time = 1000000007ull * static_cast<ULONGLONG>(i + 1);
        r.signalValue.bIsDigital = static_cast<CHAR>(i % 2);
        r.signalValue.value.digital = static_cast<ULONG>(0xA5000000u + i);
        r.signalValue.quality = static_cast<ZelIOSignalValueQuality>(i % 3);
    }
};

struct SignalExKind : KindOf<zel::ZelSignalExEnum, IEnumZelIOSignalEx, ZelIOSignalObjectEx,
                             &IID_IEnumZelIOSignalEx> {
    static constexpr BSTR Record::*kStrings[] = {&Record::name, &Record::unit};
    static void Fill(Record& r, int i) {
        r.name = RecordString(OLESTR("sigx_"), i);
        r.type = static_cast<ZelIOSignalType>(i % 6);
        r.logicalValue.time = 2000000011ull * static_cast<ULONGLONG>(i + 1);
        r.logicalValue.value.analog = 0.5f + static_cast<float>(i);
        r.physicalValue.time = 3000000019ull * static_cast<ULONGLONG>(i + 1);
        r.physicalValue.bIsDigital = 1;
        r.physicalValue.value.digital = static_cast<ULONG>(i + 7);
        r.logicalState = static_cast<ZelIOSignalLogicalState>(i % 2);
        r.unit = RecordString(OLESTR("unit_"), i);
        r.accessLevel = static_cast<ZelIOAccessLevels>(i % 4);
    }
};

struct UnitKind : KindOf<zel::ZelUnitEnum, IEnumZelIOUnit, ZelIOUnitObject, &IID_IEnumZelIOUnit> {
    static constexpr BSTR Record::*kStrings[] = {&Record::name, &Record::type, &Record::bus,
                                                 &Record::address};
    static void Fill(Record& r, int i) {
        r.name = RecordString(OLESTR("unit_"), i);
        r.type = RecordString(OLESTR("type_"), i);
        r.bus = RecordString(OLESTR("bus_"), i);
        r.address = RecordString(OLESTR("addr_"), i);
        r.logicalState = static_cast<ZelIOUnitLogicalState>(i % 3);
        r.physicalState = static_cast<ZelIOUnitPhysicalState>(i % 5);
        r.accessLevel = static_cast<ZelIOAccessLevels>(i % 4);
    }
};

struct BusKind : KindOf<zel::ZelBusEnum, IEnumZelIOBus, ZelIOBusObject, &IID_IEnumZelIOBus> {
    static constexpr BSTR Record::*kStrings[] = {&Record::name, &Record::type};
    static void Fill(Record& r, int i) {
        r.name = RecordString(OLESTR("bus_"), i);
        r.type = RecordString(OLESTR("bustype_"), i);
        r.logicalState = static_cast<ZelIOBusLogicalState>(i % 3);
        r.physicalState = static_cast<ZelIOBusPhysicalState>(i % 5);
        r.accessLevel = static_cast<ZelIOAccessLevels>(i % 4);
    }
};

// Records the caller owns (fetched ones, or an array kept in place): their strings are freed
// with the holder.
template <class Kind>
class Records {
  public:
    using Record = typename Kind::Record;
    explicit Records(size_t n) : v_(n) {
        std::memset(static_cast<void*>(v_.data()), 0, n * sizeof(Record));
    }
    ~Records() { FreeStrings(); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    Record* data() { return v_.data(); }
    Record& operator[](size_t i) { return v_[i]; }
    size_t size() const { return v_.size(); }
    void FillAll() {
        for (size_t i = 0; i < v_.size(); ++i) Kind::Fill(v_[i], static_cast<int>(i));
    }
    void FreeStrings() {
        for (Record& r : v_)
            for (BSTR Record::*m : Kind::kStrings) {
                SysFreeString(r.*m);
                r.*m = nullptr;
            }
    }

  private:
    std::vector<Record> v_;
};

// Equal field by field and string by string, with every non-null string a separate allocation.
template <class Kind>
::testing::AssertionResult SameRecordApart(const typename Kind::Record& a,
                                           const typename Kind::Record& b) {
    using Record = typename Kind::Record;
    for (BSTR Record::*m : Kind::kStrings) {
        const BSTR x = a.*m;
        const BSTR y = b.*m;
        if (!x || !y) {
            if (x || y) return ::testing::AssertionFailure() << "one string null, the other not";
            continue;
        }
        if (x == y) return ::testing::AssertionFailure() << "string shared, not copied";
        if (OleString(x) != OleString(y)) return ::testing::AssertionFailure() << "string differs";
    }
    Record ca = a, cb = b;
    for (BSTR Record::*m : Kind::kStrings) ca.*m = cb.*m = nullptr;
    if (std::memcmp(&ca, &cb, sizeof(Record)) != 0)
        return ::testing::AssertionFailure() << "plain fields differ";
    return ::testing::AssertionSuccess();
}

// An enumerator as a decoder makes one: n records of Kind::Fill, handed over without a copy.
// first, when given, receives the address of the array handed over.
template <class Kind>
zel::ComPtr<typename Kind::Interface> MakeOwned(int n, typename Kind::Record** first = nullptr) {
    using Record = typename Kind::Record;
    Record* a = zel::AllocRecordArray<Record>(static_cast<size_t>(n));
    if (!a) return {};
    for (int i = 0; i < n; ++i) Kind::Fill(a[i], i);
    if (first) *first = a;
    typename Kind::Enum* e = nullptr;
    if (FAILED(Kind::Enum::Create(&e))) return {};
    EXPECT_EQ(S_OK, e->InitRange(a, a + n, nullptr, EnumFlag_TakeOwnership));
    zel::ComPtr<typename Kind::Interface> p;
    if (FAILED(e->QueryInterface(*Kind::kIid, p.put_void()))) delete e;
    return p;
}

// An IUnknown that only counts its references, as an enumerator's owner.
class CountingOwner : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    LONG refs = 0;
};

}  // namespace enumtest
