// The registered type library, loaded by the platform, against the contract header: record sizes
// and field offsets, interface slots and method names, enumeration values, the two classes.
#include "service/types/ZelIOSystem.h"
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

using zel::ComPtr;

struct Field {
    const char* name;
    std::size_t offset;
};
struct RecordCase {
    const char* name;
    TYPEKIND kind;
    std::size_t size;
    std::vector<Field> fields;
};
#define ZEL_FIELD(Type, field)        \
    Field {                           \
#field, offsetof(Type, field) \
    }

const RecordCase kRecords[] = {
    {"ZelInParams",
     TKIND_RECORD,
     sizeof(ZelInParams),
     {ZEL_FIELD(ZelInParams, riid), ZEL_FIELD(ZelInParams, pCallback),
      ZEL_FIELD(ZelInParams, callType), ZEL_FIELD(ZelInParams, timeOut),
      ZEL_FIELD(ZelInParams, userDef), ZEL_FIELD(ZelInParams, reserved),
      ZEL_FIELD(ZelInParams, cid)}},
    {"ZelEventParams",
     TKIND_RECORD,
     sizeof(ZelEventParams),
     {ZEL_FIELD(ZelEventParams, riid), ZEL_FIELD(ZelEventParams, pSink),
      ZEL_FIELD(ZelEventParams, subscriptionType), ZEL_FIELD(ZelEventParams, pollTime),
      ZEL_FIELD(ZelEventParams, userDef), ZEL_FIELD(ZelEventParams, containData)}},
    {"ZelEventData",
     TKIND_RECORD,
     sizeof(ZelEventData),
     {ZEL_FIELD(ZelEventData, userDef), ZEL_FIELD(ZelEventData, data),
      ZEL_FIELD(ZelEventData, time), ZEL_FIELD(ZelEventData, status),
      ZEL_FIELD(ZelEventData, eventId)}},
    {"ZelRetrievalParams",
     TKIND_RECORD,
     sizeof(ZelRetrievalParams),
     {ZEL_FIELD(ZelRetrievalParams, mark), ZEL_FIELD(ZelRetrievalParams, cursor),
      ZEL_FIELD(ZelRetrievalParams, noOfElts), ZEL_FIELD(ZelRetrievalParams, bLast)}},
    {"ZelIOSignalSearchProperties",
     TKIND_RECORD,
     sizeof(ZelIOSignalSearchProperties),
     {ZEL_FIELD(ZelIOSignalSearchProperties, method),
      ZEL_FIELD(ZelIOSignalSearchProperties, bInvertedSearch),
      ZEL_FIELD(ZelIOSignalSearchProperties, name), ZEL_FIELD(ZelIOSignalSearchProperties, type),
      ZEL_FIELD(ZelIOSignalSearchProperties, unit), ZEL_FIELD(ZelIOSignalSearchProperties, bus),
      ZEL_FIELD(ZelIOSignalSearchProperties, category),
      ZEL_FIELD(ZelIOSignalSearchProperties, blocked)}},
    {"ZelIOUnitSearchProperties",
     TKIND_RECORD,
     sizeof(ZelIOUnitSearchProperties),
     {ZEL_FIELD(ZelIOUnitSearchProperties, method),
      ZEL_FIELD(ZelIOUnitSearchProperties, bInvertedSearch),
      ZEL_FIELD(ZelIOUnitSearchProperties, name), ZEL_FIELD(ZelIOUnitSearchProperties, type),
      ZEL_FIELD(ZelIOUnitSearchProperties, bus), ZEL_FIELD(ZelIOUnitSearchProperties, disabled)}},
    {"ZelIOBusSearchProperties",
     TKIND_RECORD,
     sizeof(ZelIOBusSearchProperties),
     {ZEL_FIELD(ZelIOBusSearchProperties, method),
      ZEL_FIELD(ZelIOBusSearchProperties, bInvertedSearch),
      ZEL_FIELD(ZelIOBusSearchProperties, name), ZEL_FIELD(ZelIOBusSearchProperties, type),
      ZEL_FIELD(ZelIOBusSearchProperties, stopped)}},
    {"ZelIOSignalValueType",
     TKIND_UNION,
     sizeof(ZelIOSignalValueType),
     {ZEL_FIELD(ZelIOSignalValueType, analog), ZEL_FIELD(ZelIOSignalValueType, digital)}},
    {"ZelIOSignalValue",
     TKIND_RECORD,
     sizeof(ZelIOSignalValue),
     {ZEL_FIELD(ZelIOSignalValue, time), ZEL_FIELD(ZelIOSignalValue, bIsDigital),
      ZEL_FIELD(ZelIOSignalValue, value), ZEL_FIELD(ZelIOSignalValue, quality)}},
    {"ZelIOSignalObject",
     TKIND_RECORD,
     sizeof(ZelIOSignalObject),
     {ZEL_FIELD(ZelIOSignalObject, name), ZEL_FIELD(ZelIOSignalObject, type),
      ZEL_FIELD(ZelIOSignalObject, signalValue)}},
    {"ZelIOSignalObjectEx",
     TKIND_RECORD,
     sizeof(ZelIOSignalObjectEx),
     {ZEL_FIELD(ZelIOSignalObjectEx, name), ZEL_FIELD(ZelIOSignalObjectEx, type),
      ZEL_FIELD(ZelIOSignalObjectEx, logicalValue), ZEL_FIELD(ZelIOSignalObjectEx, physicalValue),
      ZEL_FIELD(ZelIOSignalObjectEx, logicalState), ZEL_FIELD(ZelIOSignalObjectEx, unit),
      ZEL_FIELD(ZelIOSignalObjectEx, accessLevel)}},
    {"ZelIOUnitObject",
     TKIND_RECORD,
     sizeof(ZelIOUnitObject),
     {ZEL_FIELD(ZelIOUnitObject, name), ZEL_FIELD(ZelIOUnitObject, type),
      ZEL_FIELD(ZelIOUnitObject, bus), ZEL_FIELD(ZelIOUnitObject, address),
      ZEL_FIELD(ZelIOUnitObject, logicalState), ZEL_FIELD(ZelIOUnitObject, physicalState),
      ZEL_FIELD(ZelIOUnitObject, accessLevel)}},
    {"ZelIOBusObject",
     TKIND_RECORD,
     sizeof(ZelIOBusObject),
     {ZEL_FIELD(ZelIOBusObject, name), ZEL_FIELD(ZelIOBusObject, type),
      ZEL_FIELD(ZelIOBusObject, logicalState), ZEL_FIELD(ZelIOBusObject, physicalState),
      ZEL_FIELD(ZelIOBusObject, accessLevel)}},
};

struct InterfaceCase {
    const char* name;
    const IID* iid;
    const char* base;
    std::size_t slots;                 // the whole table, IUnknown's three included
    std::vector<const char*> methods;  // its own, in slot order
};
const std::vector<const char*> kEnumMethods = {"RemNext", "Skip",   "Reset",   "Clone",
                                               "Sort",    "Filter", "UnFilter"};
const std::vector<const char*> kSignalSearchMethods = {"SearchSignals",   "UnpackSearchSignals",
                                                       "SearchSignalsEx", "UnpackSearchSignalsEx",
                                                       "SearchSignals2",  "SearchSignalsEx2"};

const InterfaceCase kInterfacesInLibrary[] = {
    {"IZelIOSystem",
     &IID_IZelIOSystem,
     "IUnknown",
     8,
     {"Init", "Reconfigure", "IsAnySignalBlocked", "UnpackIsAnySignalBlocked",
      "UnblockAllSignals"}},
    {"IZelHelperBase",
     &IID_IZelHelperBase,
     "IUnknown",
     5,
     {"GetLastErrorInfo", "SetLastErrorInfo"}},
    {"IZelIOSignalSearch", &IID_IZelIOSignalSearch, "IUnknown", 9, kSignalSearchMethods},
    {"IZelIOSignalSearch2", &IID_IZelIOSignalSearch2, "IZelIOSignalSearch", 9, {}},
    {"IZelSubscribe", &IID_IZelSubscribe, "IUnknown", 5, {"Subscribe", "Unsubscribe"}},
    {"IZelIOUnitSearch",
     &IID_IZelIOUnitSearch,
     "IUnknown",
     5,
     {"SearchUnits", "UnpackSearchUnits"}},
    {"IZelIOUnitSearch2", &IID_IZelIOUnitSearch2, "IZelIOUnitSearch", 5, {}},
    {"IZelIOBusSearch", &IID_IZelIOBusSearch, "IUnknown", 5, {"SearchBuses", "UnpackSearchBuses"}},
    {"IZelIOBusSearch2", &IID_IZelIOBusSearch2, "IZelIOBusSearch", 5, {}},
    {"_IZelObjectEvents", &IID__IZelObjectEvents, "IUnknown", 4, {"OnChange"}},
    {"IEnumZelIOSignal", &IID_IEnumZelIOSignal, "IUnknown", 10, kEnumMethods},
    {"IEnumZelIOSignalEx", &IID_IEnumZelIOSignalEx, "IUnknown", 10, kEnumMethods},
    {"IEnumZelIOUnit", &IID_IEnumZelIOUnit, "IUnknown", 10, kEnumMethods},
    {"IEnumZelIOBus", &IID_IEnumZelIOBus, "IUnknown", 10, kEnumMethods},
};

struct EnumCase {
    const char* name;
    std::vector<std::pair<const char*, LONG>> members;
};
#define ZEL_MEMBER(m)              \
    std::pair<const char*, LONG> { \
#m, m                      \
    }

const EnumCase kEnums[] = {
    {"ZelCallType", {ZEL_MEMBER(Async), ZEL_MEMBER(Sync)}},
    {"ZelIOSignalType",
     {ZEL_MEMBER(ZelIOSignalType_NotDefined), ZEL_MEMBER(ZelIOSignalType_DI),
      ZEL_MEMBER(ZelIOSignalType_DO), ZEL_MEMBER(ZelIOSignalType_GI),
      ZEL_MEMBER(ZelIOSignalType_GO), ZEL_MEMBER(ZelIOSignalType_AI),
      ZEL_MEMBER(ZelIOSignalType_AO)}},
    {"ZelIOSignalValueQuality",
     {ZEL_MEMBER(IOSignalValueQuality_Unknown), ZEL_MEMBER(IOSignalValueQuality_Good),
      ZEL_MEMBER(IOSignalValueQuality_Bad)}},
    {"ZelIOSignalLogicalState",
     {ZEL_MEMBER(IOSignalLogicalState_Unknown), ZEL_MEMBER(IOSignalLogicalState_Blocked),
      ZEL_MEMBER(IOSignalLogicalState_Unblocked)}},
    {"ZelIOAccessLevels",
     {ZEL_MEMBER(ZelIOAccessLevel_None), ZEL_MEMBER(ZelIOAccessLevel_Tervo),
      ZEL_MEMBER(ZelIOAccessLevel_LocalManual), ZEL_MEMBER(ZelIOAccessLevel_LocalAuto),
      ZEL_MEMBER(ZelIOAccessLevel_RemoteManual), ZEL_MEMBER(ZelIOAccessLevel_RemoteAuto)}},
    {"ZelContainData", {ZEL_MEMBER(data), ZEL_MEMBER(NoData), ZEL_MEMBER(BinaryData)}},
    {"ZelIOUnitLogicalState",
     {ZEL_MEMBER(IOUnitLogicalState_Unknown), ZEL_MEMBER(IOUnitLogicalState_Disabled),
      ZEL_MEMBER(IOUnitLogicalState_Enabled)}},
    {"ZelIOUnitPhysicalState",
     {ZEL_MEMBER(IOUnitPhysicalState_Unknown), ZEL_MEMBER(IOUnitPhysicalState_Deactivated),
      ZEL_MEMBER(IOUnitPhysicalState_Running), ZEL_MEMBER(IOUnitPhysicalState_Error),
      ZEL_MEMBER(IOUnitPhysicalState_Unconnected), ZEL_MEMBER(IOUnitPhysicalState_Unconfigured),
      ZEL_MEMBER(IOUnitPhysicalState_Startup), ZEL_MEMBER(IOUnitPhysicalState_Init)}},
    {"ZelIOBusLogicalState",
     {ZEL_MEMBER(IOBusLogicalState_Unknown), ZEL_MEMBER(IOBusLogicalState_Stopped),
      ZEL_MEMBER(IOBusLogicalState_Started)}},
    {"ZelIOBusPhysicalState",
     {ZEL_MEMBER(IOBusPhysicalState_Unknown), ZEL_MEMBER(IOBusPhysicalState_Halted),
      ZEL_MEMBER(IOBusPhysicalState_Running), ZEL_MEMBER(IOBusPhysicalState_Error),
      ZEL_MEMBER(IOBusPhysicalState_Startup), ZEL_MEMBER(IOBusPhysicalState_Init)}},
};

std::string Name(ITypeInfo* info, MEMBERID id) {
    zel::Bstr name;
    if (FAILED(info->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr))) return {};
    return zeltest::Utf8(name.get());
}

// A type attribute block, released on destruction.
class TypeAttr {
  public:
    explicit TypeAttr(ITypeInfo* info) : info_(info) {
        if (FAILED(info->GetTypeAttr(&attr_))) attr_ = nullptr;
    }
    ~TypeAttr() {
        if (attr_) info_->ReleaseTypeAttr(attr_);
    }
    TypeAttr(const TypeAttr&) = delete;
    TypeAttr& operator=(const TypeAttr&) = delete;
    const TYPEATTR* operator->() const { return attr_; }
    explicit operator bool() const { return attr_ != nullptr; }

  private:
    ITypeInfo* info_;
    TYPEATTR* attr_ = nullptr;
};

// Each VARDESC of the type in order: its name and the descriptor, released after visit.
template <class Visit>
void ForEachVar(ITypeInfo* info, UINT count, Visit visit) {
    for (UINT i = 0; i < count; ++i) {
        VARDESC* var = nullptr;
        ASSERT_EQ(info->GetVarDesc(i, &var), S_OK);
        visit(Name(info, var->memid), *var);
        info->ReleaseVarDesc(var);
    }
}

class TypeLibrary : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(zeltest::Regsvr32(OLESTR("/s")), 0u);
        ASSERT_EQ(LoadRegTypeLib(LIBID_ZELIOSYSTEMLib, 1, 0, 0x409, library.put()), S_OK);
        const UINT count = library->GetTypeInfoCount();
        for (UINT i = 0; i < count; ++i) {
            ComPtr<ITypeInfo> info;
            ASSERT_EQ(library->GetTypeInfo(i, info.put()), S_OK);
            byName[Name(info.get(), MEMBERID_NIL)] = info;
        }
    }
    static void TearDownTestSuite() {
        byName.clear();
        library.reset();
        zeltest::Regsvr32(OLESTR("/u /s"));
        CoUninitialize();
    }
    static ITypeInfo* Find(const std::string& name) {
        const auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second.get();
    }

    static ComPtr<ITypeLib> library;
    static std::map<std::string, ComPtr<ITypeInfo>> byName;
};
ComPtr<ITypeLib> TypeLibrary::library;
std::map<std::string, ComPtr<ITypeInfo>> TypeLibrary::byName;

TEST_F(TypeLibrary, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_ZELIOSYSTEMLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0x409u);
#if defined(_WIN64)
    EXPECT_EQ(attr->syskind, SYS_WIN64);
#else
    EXPECT_EQ(attr->syskind, SYS_WIN32);
#endif
    library->ReleaseTLibAttr(attr);
    zel::Bstr name, help;
    ASSERT_EQ(library->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(zeltest::Utf8(name.get()), "ZELIOSYSTEMLib");
    EXPECT_EQ(zeltest::Utf8(help.get()), "ZelIOSystem 1.0 Type Library");
}

TEST_F(TypeLibrary, RecordsHaveTheHeadersSizesAndOffsets) {
    for (const RecordCase& r : kRecords) {
        SCOPED_TRACE(r.name);
        ITypeInfo* info = Find(r.name);
        ASSERT_NE(info, nullptr);
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, r.kind);
        EXPECT_EQ(attr->cbSizeInstance, r.size);
        ASSERT_EQ(attr->cVars, r.fields.size());
        std::size_t i = 0;
        ForEachVar(info, attr->cVars, [&](const std::string& name, const VARDESC& var) {
            EXPECT_EQ(name, r.fields[i].name);
            EXPECT_EQ(var.varkind, VAR_PERINSTANCE);
            EXPECT_EQ(static_cast<std::size_t>(var.oInst), r.fields[i].offset) << name;
            ++i;
        });
    }
}

TEST_F(TypeLibrary, InterfacesHaveTheHeadersSlots) {
    for (const InterfaceCase& c : kInterfacesInLibrary) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*c.iid, info.put()), S_OK);
        EXPECT_EQ(Name(info.get(), MEMBERID_NIL), c.name);
        TypeAttr attr(info.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE) << "custom, not dispatch";
        EXPECT_EQ(attr->cbSizeVft, c.slots * sizeof(void*));
        ASSERT_EQ(attr->cFuncs, c.methods.size());
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* func = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            EXPECT_EQ(Name(info.get(), func->memid), c.methods[i]);
            EXPECT_EQ(static_cast<std::size_t>(func->oVft),
                      (c.slots - c.methods.size() + i) * sizeof(void*));
            EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
            info->ReleaseFuncDesc(func);
        }
        HREFTYPE baseRef = 0;
        ASSERT_EQ(info->GetRefTypeOfImplType(0, &baseRef), S_OK);
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(info->GetRefTypeInfo(baseRef, base.put()), S_OK);
        EXPECT_EQ(Name(base.get(), MEMBERID_NIL), c.base);
    }
    // What the server keeps to itself is not in the library.
    for (const IID* internal : {&IID_IZelBase, &IID_IZelEnumInternal, &IID_IZelCallback}) {
        ComPtr<ITypeInfo> info;
        EXPECT_EQ(library->GetTypeInfoOfGuid(*internal, info.put()), TYPE_E_ELEMENTNOTFOUND);
    }
    EXPECT_EQ(Find("ZelOutParams"), nullptr);
}

TEST_F(TypeLibrary, EnumerationsHaveTheHeadersValues) {
    for (const EnumCase& e : kEnums) {
        SCOPED_TRACE(e.name);
        ITypeInfo* info = Find(e.name);
        ASSERT_NE(info, nullptr);
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_ENUM);
        EXPECT_EQ(attr->cbSizeInstance, 4u);
        ASSERT_EQ(attr->cVars, e.members.size());
        std::size_t i = 0;
        ForEachVar(info, attr->cVars, [&](const std::string& name, const VARDESC& var) {
            EXPECT_EQ(name, e.members[i].first);
            ASSERT_EQ(var.varkind, VAR_CONST);
            VARIANT value;
            VariantInit(&value);
            ASSERT_EQ(VariantChangeType(&value, var.lpvarValue, 0, VT_I4), S_OK);
            EXPECT_EQ(value.lVal, e.members[i].second) << name;
            ++i;
        });
    }
}

TEST_F(TypeLibrary, BothClassesAreCreatableWithTheTenInterfaces) {
    const char* const interfaces[] = {
        "IZelIOSystem",      "_IZelObjectEvents", "IZelHelperBase",  "IZelIOSignalSearch",
        "IZelSubscribe",     "IZelIOUnitSearch",  "IZelIOBusSearch", "IZelIOSignalSearch2",
        "IZelIOUnitSearch2", "IZelIOBusSearch2"};
    const std::pair<const CLSID*, const char*> classes[] = {{&CLSID_ZelIOSystem, "ZelIOSystem"},
                                                            {&CLSID_ZelIOSystem2, "ZelIOSystem2"}};
    for (const auto& [clsid, name] : classes) {
        SCOPED_TRACE(name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*clsid, info.put()), S_OK);
        EXPECT_EQ(Name(info.get(), MEMBERID_NIL), name);
        TypeAttr attr(info.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
        ASSERT_EQ(attr->cImplTypes, std::size(interfaces));
        for (UINT i = 0; i < attr->cImplTypes; ++i) {
            HREFTYPE ref = 0;
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ComPtr<ITypeInfo> implemented;
            ASSERT_EQ(info->GetRefTypeInfo(ref, implemented.put()), S_OK);
            EXPECT_EQ(Name(implemented.get(), MEMBERID_NIL), interfaces[i]);
            INT flags = 0;
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            const INT expected = i == 0   ? IMPLTYPEFLAG_FDEFAULT
                                 : i == 1 ? (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
                                          : 0;
            EXPECT_EQ(flags, expected) << interfaces[i];
        }
    }
}

}  // namespace
