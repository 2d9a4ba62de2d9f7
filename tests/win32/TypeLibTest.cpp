// The registered type libraries, loaded by the platform, against the headers: record sizes and
// field offsets, interface slots and method names, enumeration values, the two classes; for the
// extension library (write, read, watch and the automation object model) also every method's
// parameter types, rendered from the headers' own declarations.
#include "automation/ZelAutomation.h"
#include "service/types/ZelIOSystem.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/win32/Win32Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

using zel::ComPtr;

// One expected member of a record or union: the exact, case-sensitive spelling the library must
// use, and the byte offset the compiler gave it in this build.
struct Field {
    const char* name;
    std::size_t offset;
};
// What the library must say of one record. Fields are compared by index with the library's
// variables, so they have to stand in declaration order and be complete: a missing or extra one
// already fails the count check.
struct RecordCase {
    const char* name;
    TYPEKIND kind;
    std::size_t size;
    std::vector<Field> fields;
};
// Takes both the name and the offset from one token, so a renamed header field stops this table
// from compiling instead of leaving a stale string behind. For example,
// ZEL_FIELD(ZelIOSignalValue, time) gives "time" and offsetof(ZelIOSignalValue, time).
#define ZEL_FIELD(Type, field)        \
    Field {                           \
#field, offsetof(Type, field) \
    }

// Sizes and offsets come from the headers at compile time, so the same table serves 32-bit and
// 64-bit builds although pointer members move the later fields. ZelIOSignalValueType is the one
// union here: both its members lie at offset 0, and its kind differs from the others.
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

// What the library must say of one custom interface. Slots counts inherited entries while methods
// lists only the interface's own, so slots minus methods.size() is the index of its first own
// slot.
struct InterfaceCase {
    const char* name;
    const IID* iid;
    const char* base;
    std::size_t slots;                 // the whole table, IUnknown's three included
    std::vector<const char*> methods;  // its own, in slot order
};
// Shared by the four enumerator interfaces: seven methods after IUnknown's three make the 10 slots
// given for each of them. The interface table copies this vector while it is initialized, so the
// definition has to stay above that table in the file.
const std::vector<const char*> kEnumMethods = {"RemNext", "Skip",   "Reset",   "Clone",
                                               "Sort",    "Filter", "UnFilter"};
// Six methods, which with IUnknown's three make the 9 slots of IZelIOSignalSearch. Like the list
// above, it must be defined before the table that copies it.
const std::vector<const char*> kSignalSearchMethods = {"SearchSignals",   "UnpackSearchSignals",
                                                       "SearchSignalsEx", "UnpackSearchSignalsEx",
                                                       "SearchSignals2",  "SearchSignalsEx2"};

// An interface that only gives its base a new identity has an empty method list and its base's
// slot count: IZelIOSignalSearch2 has 9 slots like IZelIOSignalSearch and adds none. A new method
// needs both its name here and a higher slot count.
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

// One enumeration and its members in the library's order. The values are held as LONG because the
// test converts each library constant to a 32-bit integer before comparing.
struct EnumCase {
    const char* name;
    std::vector<std::pair<const char*, LONG>> members;
};
// The operand is turned into text as it is spelled and also evaluated, so name and value cannot
// drift apart; an enumerator dropped from the header breaks the build here.
#define ZEL_MEMBER(m)              \
    std::pair<const char*, LONG> { \
#m, m                      \
    }

// Members are matched by position as well as by name and value, so a new enumerator belongs at the
// same place here as in the library, not simply at the end.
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

// MEMBERID_NIL asks for the name of the type itself, any other id for that member's name. A failed
// lookup gives an empty string, which then shows up as a mismatch against the expected name in the
// calling test.
std::string Name(ITypeInfo* info, MEMBERID id) {
    zel::Bstr name;
    if (FAILED(info->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr))) return {};
    return zeltest::Utf8(name.get());
}

// A type attribute block, released on destruction.
class TypeAttr {
  public:
    // A failed GetTypeAttr leaves the pointer null, which the bool conversion reports. Callers
    // have to test that before using the arrow operator, since it does no check of its own.
    explicit TypeAttr(ITypeInfo* info) : info_(info) {
        if (FAILED(info->GetTypeAttr(&attr_))) attr_ = nullptr;
    }
    // The block belongs to the type info that handed it out and has to go back through that same
    // object.
    ~TypeAttr() {
        if (attr_) info_->ReleaseTypeAttr(attr_);
    }
    // A copy would hold the same block and release it a second time, so the object can be neither
    // copied nor assigned.
    TypeAttr(const TypeAttr&) = delete;
    TypeAttr& operator=(const TypeAttr&) = delete;
    const TYPEATTR* operator->() const { return attr_; }
    explicit operator bool() const { return attr_ != nullptr; }

  private:
    // Held without a reference of its own; the type info has to outlive this object because the
    // destructor still calls it.
    ITypeInfo* info_;
    TYPEATTR* attr_ = nullptr;
};

// Each VARDESC of the type in order: its name and the descriptor, released after visit.
template <class Visit>
void ForEachVar(ITypeInfo* info, UINT count, Visit visit) {
    // The count comes from the caller, normally cVars of the same type's attributes. An assertion
    // that fails in here ends only this function; the calling test goes on with what follows its
    // call.
    for (UINT i = 0; i < count; ++i) {
        VARDESC* var = nullptr;
        ASSERT_EQ(info->GetVarDesc(i, &var), S_OK);
        // The descriptor is passed by reference and is valid only during the call, so a visitor
        // must not keep its address or that of anything it points to.
        visit(Name(info, var->memid), *var);
        info->ReleaseVarDesc(var);
    }
}

// The libraries and the name maps are static because loading and indexing them is done once for
// the suite. The tests only read them, so their order does not matter.
class TypeLibrary : public ::testing::Test {
  protected:
    // Registration has to come before loading, because LoadRegTypeLib finds a library's file
    // through the registry. Each library's types are then indexed by name: the tests need that for
    // records and enumerations, which they look up by name and not by GUID.
    static void SetUpTestSuite() {
        // Only S_OK is accepted. A thread on which COM is already initialized gets another result,
        // so the suite expects to be the one that initializes COM here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(zeltest::Regsvr32(OLESTR("/s")), 0u);
        ASSERT_EQ(LoadRegTypeLib(LIBID_ZELIOSYSTEMLib, 1, 0, 0x409, library.put()), S_OK);
        ASSERT_EQ(LoadRegTypeLib(LIBID_ZelIOSystemAutomationLib, 1, 0, 0x409, extension.put()),
                  S_OK);
        // Pairs each library with the map it fills, so one loop indexes both. The pairs hold
        // pointers because the static members themselves have to be filled, not copies of them.
        for (auto [lib, names] :
             {std::pair{&library, &byName}, std::pair{&extension, &extByName}}) {
            const UINT count = (*lib)->GetTypeInfoCount();
            for (UINT i = 0; i < count; ++i) {
                // A fresh pointer for each type; the map keeps its own reference, so the entries
                // stay valid after this one goes out of scope.
                ComPtr<ITypeInfo> info;
                ASSERT_EQ((*lib)->GetTypeInfo(i, info.put()), S_OK);
                (*names)[Name(info.get(), MEMBERID_NIL)] = info;
            }
        }
    }
    // Every type info and library is released before CoUninitialize. Left to the destructors of
    // the static members, the releases would come at process exit, after COM has been shut down on
    // this thread.
    static void TearDownTestSuite() {
        byName.clear();
        extByName.clear();
        library.reset();
        extension.reset();
        // Undoes the registration made for the suite. The result is not checked, so a failed
        // removal does not show in the test results.
        zeltest::Regsvr32(OLESTR("/u /s"));
        CoUninitialize();
    }
    // Searches the first library only; types of the extension are looked up in extByName. The
    // result is null for an unknown name and otherwise borrowed from the map, so it must not be
    // released and is valid until the suite is torn down.
    static ITypeInfo* Find(const std::string& name) {
        const auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second.get();
    }

    static ComPtr<ITypeLib> library, extension;
    static std::map<std::string, ComPtr<ITypeInfo>> byName, extByName;
};
ComPtr<ITypeLib> TypeLibrary::library, TypeLibrary::extension;
std::map<std::string, ComPtr<ITypeInfo>> TypeLibrary::byName, TypeLibrary::extByName;

// Checks the identity the library was registered and loaded under: GUID, version 1.0 and locale
// 0x409, the same values that SetUpTestSuite passes to LoadRegTypeLib.
TEST_F(TypeLibrary, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_ZELIOSYSTEMLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0x409u);
#if defined(_WIN64)
    // The library has to be built for the same platform as this test: the layouts compared below
    // are those of the test's own compiler, and pointer size changes them.
    EXPECT_EQ(attr->syskind, SYS_WIN64);
#else
    EXPECT_EQ(attr->syskind, SYS_WIN32);
#endif
    // Attributes go back to the library object that returned them.
    library->ReleaseTLibAttr(attr);
    zel::Bstr name, help;
    // Index -1 asks for the documentation of the library itself; 0 and up would name one of its
    // types.
    ASSERT_EQ(library->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(zeltest::Utf8(name.get()), "ZELIOSYSTEMLib");
    EXPECT_EQ(zeltest::Utf8(help.get()), "ZelIOSystem 1.0 Type Library");
}

// A client that takes its record definitions from the library reads memory by the library's layout
// while the server writes by the headers'. One differing offset or size would make it read the
// wrong bytes, hence the comparison field by field.
TEST_F(TypeLibrary, RecordsHaveTheHeadersSizesAndOffsets) {
    for (const RecordCase& r : kRecords) {
        SCOPED_TRACE(r.name);
        ITypeInfo* info = Find(r.name);
        ASSERT_NE(info, nullptr);
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, r.kind);
        EXPECT_EQ(attr->cbSizeInstance, r.size);
        // Has to be an assertion that stops the test: the visitor below indexes r.fields by the
        // library's variables and would run past its end if the library had more.
        ASSERT_EQ(attr->cVars, r.fields.size());
        std::size_t i = 0;
        ForEachVar(info, attr->cVars, [&](const std::string& name, const VARDESC& var) {
            EXPECT_EQ(name, r.fields[i].name);
            // In a VARDESC, oInst shares its storage with the pointer to a constant's value. It is
            // an offset only for a per-instance variable, so the kind is checked along with it.
            EXPECT_EQ(var.varkind, VAR_PERINSTANCE);
            EXPECT_EQ(static_cast<std::size_t>(var.oInst), r.fields[i].offset) << name;
            ++i;
        });
    }
}

// Looks each interface up by IID and then compares the name, so a wrong IID in the library fails
// as surely as a wrong method. The order of methods matters most: callers reach them by slot, and
// two swapped ones would still load and then call each other.
TEST_F(TypeLibrary, InterfacesHaveTheHeadersSlots) {
    for (const InterfaceCase& c : kInterfacesInLibrary) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*c.iid, info.put()), S_OK);
        EXPECT_EQ(Name(info.get(), MEMBERID_NIL), c.name);
        TypeAttr attr(info.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE) << "custom, not dispatch";
        // The size of the table in bytes, inherited slots included: IZelIOSystem with 8 slots
        // gives 64 with 8-byte pointers and 32 with 4-byte ones.
        EXPECT_EQ(attr->cbSizeVft, c.slots * sizeof(void*));
        // cFuncs counts only the functions the interface declares itself, which is why it is
        // compared with the method list and not with slots. It stops the test because c.methods is
        // indexed below.
        ASSERT_EQ(attr->cFuncs, c.methods.size());
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* func = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            EXPECT_EQ(Name(info.get(), func->memid), c.methods[i]);
            // The own methods fill the end of the table. For IZelHelperBase, 5 slots less 2
            // methods is 3, so GetLastErrorInfo is expected at 3 * 8 = 24 and SetLastErrorInfo at
            // 32 with 8-byte pointers.
            EXPECT_EQ(static_cast<std::size_t>(func->oVft),
                      (c.slots - c.methods.size() + i) * sizeof(void*));
            EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
            info->ReleaseFuncDesc(func);
        }
        // For an interface, implemented type 0 is its base. The reference obtained is a handle
        // that has meaning only within this type info, so the same object has to resolve it.
        HREFTYPE baseRef = 0;
        ASSERT_EQ(info->GetRefTypeOfImplType(0, &baseRef), S_OK);
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(info->GetRefTypeInfo(baseRef, base.put()), S_OK);
        EXPECT_EQ(Name(base.get(), MEMBERID_NIL), c.base);
    }
    // What the server keeps to itself, and every extension, is not in the library.
    for (const IID* other :
         {&IID_IZelBase, &IID_IZelEnumInternal, &IID_IZelCallback, &IID_IZelIOSignalAccess,
          &IID_IZelIOWatch, &IID_IZelIOWatch2, &IID_IZelIOWatchSink, &IID_IZelIOWatchSinkInline}) {
        ComPtr<ITypeInfo> info;
        // The exact code is expected, so that some other failure of the lookup does not pass for
        // absence.
        EXPECT_EQ(library->GetTypeInfoOfGuid(*other, info.put()), TYPE_E_ELEMENTNOTFOUND);
    }
    // Records are checked by name, as the map is how this test finds them. Both of these are
    // expected in the extension library instead; see kExtRecords.
    EXPECT_EQ(Find("ZelOutParams"), nullptr);
    EXPECT_EQ(Find("ZelIOWatchBatch"), nullptr);
}

// Walks the enumerations as the record test walks fields, but each variable here is a constant,
// and its value is read through lpvarValue instead of an offset.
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
            // Checked before the value is touched: lpvarValue is a valid pointer only for a
            // constant, so going on with another kind could follow a bad address.
            ASSERT_EQ(var.varkind, VAR_CONST);
            VARIANT value;
            // The target has to be initialized because VariantChangeType clears what it held
            // before writing. The conversion to VT_I4 makes the comparison independent of the
            // integer type the library stores. A VT_I4 value owns nothing, so no VariantClear
            // follows.
            VariantInit(&value);
            ASSERT_EQ(VariantChangeType(&value, var.lpvarValue, 0, VT_I4), S_OK);
            EXPECT_EQ(value.lVal, e.members[i].second) << name;
            ++i;
        });
    }
}

// Both classes must list the same interfaces in the same order. The position carries meaning here,
// since the first two entries are also the ones with special flags.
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
        // Stops the test on a mismatch, since the loop below indexes the expected names by the
        // library's count.
        ASSERT_EQ(attr->cImplTypes, std::size(interfaces));
        for (UINT i = 0; i < attr->cImplTypes; ++i) {
            HREFTYPE ref = 0;
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ComPtr<ITypeInfo> implemented;
            ASSERT_EQ(info->GetRefTypeInfo(ref, implemented.put()), S_OK);
            EXPECT_EQ(Name(implemented.get(), MEMBERID_NIL), interfaces[i]);
            INT flags = 0;
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            // A class may have one default interface that it implements and one that it calls as
            // an event source. Entry 0, IZelIOSystem, is the first kind; entry 1,
            // _IZelObjectEvents, is the second and carries both flags; the remaining eight carry
            // none.
            const INT expected = i == 0   ? IMPLTYPEFLAG_FDEFAULT
                                 : i == 1 ? (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
                                          : 0;
            EXPECT_EQ(flags, expected) << interfaces[i];
        }
    }
}

// ---- the extension library ----

// A type as both sides spell it, by its binary identity: the library's HRESULT and long are the
// header's LONG, DATE is a double. CppType names a header type; Rendered a library one.
template <class T>
struct CppType;
// Peels off one pointer level at a time, so ZelIOSignalObjectEx** becomes "ZelIOSignalObjectEx**"
// from a single entry for the record. The primary template has no definition: a header type
// without an entry below stops the build rather than being skipped.
template <class T>
struct CppType<T*> {
    static std::string Name() { return CppType<T>::Name() + "*"; }
};
// Makes a full specialization, which the compiler prefers to the pointer one above. BSTR depends
// on that: it is itself a pointer type and would otherwise be taken apart into its character type.
#define ZEL_CPP_TYPE(T, text)                      \
    template <>                                    \
    struct CppType<T> {                            \
        static std::string Name() { return text; } \
    };
// One entry per distinct C++ type, not per typedef: HRESULT is the same type as LONG and DATE the
// same as double, so entries for them would be redefinitions. Interfaces are entered without their
// pointer, which the partial specialization adds.
ZEL_CPP_TYPE(BSTR, "BSTR")
ZEL_CPP_TYPE(LONG, "LONG")
ZEL_CPP_TYPE(ULONG, "ULONG")
ZEL_CPP_TYPE(ULONGLONG, "ULONGLONG")
ZEL_CPP_TYPE(DOUBLE, "DOUBLE")
ZEL_CPP_TYPE(VARIANT_BOOL, "VARIANT_BOOL")
ZEL_CPP_TYPE(VARIANT, "VARIANT")
ZEL_CPP_TYPE(IUnknown, "IUnknown")
ZEL_CPP_TYPE(IDispatch, "IDispatch")
#define ZEL_CPP_NAMED(T) ZEL_CPP_TYPE(T, #T)
ZEL_CPP_NAMED(ZelInParams)
ZEL_CPP_NAMED(ZelOutParams)
ZEL_CPP_NAMED(ZelIOSignalObjectEx)
ZEL_CPP_NAMED(ZelIOSignalSearchProperties)
ZEL_CPP_NAMED(ZelIOWatchBatch)
ZEL_CPP_NAMED(IZelIOWatchSink)
ZEL_CPP_NAMED(IZelAutoSignalFilter)
ZEL_CPP_NAMED(IZelAutoUnitFilter)
ZEL_CPP_NAMED(IZelAutoBusFilter)
ZEL_CPP_NAMED(IZelAutoCollection)
ZEL_CPP_NAMED(IZelAutoSignalEx)
#undef ZEL_CPP_NAMED
#undef ZEL_CPP_TYPE

// The parameter list of a header method, "(A, B)".
template <class C, class... A>
std::string Params(HRESULT (STDMETHODCALLTYPE C::*)(A...)) {
    // The parameter types are deduced from the method's pointer type, and each appends its name
    // and a separator, in order. BSTR and LONG* give "(BSTR, LONG*, ", the last two characters are
    // cut, and the result is "(BSTR, LONG*)".
    std::string text = "(";
    ((text += CppType<A>::Name() + ", "), ...);
    // Without parameters the text is still the single bracket and nothing may be cut from it; the
    // result is then "()".
    if (text.size() > 1) text.resize(text.size() - 2);
    return text + ")";
}

// The library's counterpart of CppType: the two spellings are compared as plain strings, so a type
// added on one side needs the identical text on the other.
std::string Rendered(ITypeInfo* info, const TYPEDESC& t) {
    switch (t.vt) {
        case VT_PTR:
            return Rendered(info, *t.lptdesc) + "*";
        case VT_USERDEFINED: {
            ComPtr<ITypeInfo> ref;
            // A reference that cannot be resolved yields a text that no header type has, so the
            // comparison fails and shows it.
            if (FAILED(info->GetRefTypeInfo(t.hreftype, ref.put()))) return "?";
            return Name(ref.get(), MEMBERID_NIL);
        }
        case VT_BSTR:
            return "BSTR";
        case VT_I4:
        case VT_HRESULT:
            return "LONG";
        case VT_UI4:
            return "ULONG";
        case VT_UI8:
            return "ULONGLONG";
        case VT_R8:
        case VT_DATE:
            return "DOUBLE";
        case VT_BOOL:
            return "VARIANT_BOOL";
        case VT_VARIANT:
            return "VARIANT";
        case VT_UNKNOWN:
            // This variant type already stands for a pointer, so the star is part of the text,
            // while a named interface arrives as VT_PTR around VT_USERDEFINED. An out parameter,
            // VT_PTR around VT_UNKNOWN, therefore becomes "IUnknown**", the same as the header's.
            return "IUnknown*";
        case VT_DISPATCH:
            return "IDispatch*";
        default:
            // A type not covered above keeps its number in the text, so the failed comparison
            // names the variant type that needs a case here.
            return "vt " + std::to_string(t.vt);
    }
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    // The length is compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               // The lambda takes unsigned char since tolower is undefined for negative values
               // other than EOF, which a plain char can hold.
               return std::tolower(x) == std::tolower(y);
           });
}

// Like Field, with the type's text added. That text is a string built at run time from the
// header's declaration, not a literal.
struct TypedField {
    const char* name;
    std::size_t offset;
    std::string type;
};
// Reads the declared type with decltype, so changing a field's type in the header changes the
// expected text without an edit here.
#define ZEL_TYPED_FIELD(Type, field)                                             \
    TypedField {                                                                 \
#field, offsetof(Type, field), CppType < decltype(Type::field)> ::Name() \
    }

// No kind is kept, unlike RecordCase: the test expects a plain record for every entry.
struct ExtRecordCase {
    const char* name;
    std::size_t size;
    std::vector<TypedField> fields;
};
// Fields are in declaration order, matched by index. A field whose type has no CppType entry does
// not compile here.
const ExtRecordCase kExtRecords[] = {
    {"ZelIOWatchBatch",
     sizeof(ZelIOWatchBatch),
     {ZEL_TYPED_FIELD(ZelIOWatchBatch, cookie), ZEL_TYPED_FIELD(ZelIOWatchBatch, status),
      ZEL_TYPED_FIELD(ZelIOWatchBatch, full), ZEL_TYPED_FIELD(ZelIOWatchBatch, count),
      ZEL_TYPED_FIELD(ZelIOWatchBatch, signals), ZEL_TYPED_FIELD(ZelIOWatchBatch, coalesced),
      ZEL_TYPED_FIELD(ZelIOWatchBatch, errorText)}},
    {"ZelOutParams",
     sizeof(ZelOutParams),
     {ZEL_TYPED_FIELD(ZelOutParams, status), ZEL_TYPED_FIELD(ZelOutParams, data),
      ZEL_TYPED_FIELD(ZelOutParams, userDef), ZEL_TYPED_FIELD(ZelOutParams, reserved)}},
};

// One expected method: its name, and its parameter list as Params renders it.
struct Method {
    const char* name;  // the header's: get_ and put_ for properties
    std::string params;
};
// Takes the address of the header's method, so its name must not be overloaded, and Params accepts
// it only if it returns HRESULT. A changed signature changes the expected text by itself; a
// changed slot order does not and has to be followed in the table.
#define ZEL_METHOD(I, m)  \
    Method {              \
#m, Params(&I::m) \
    }

// Holds no slot count, unlike InterfaceCase: the test adds the own methods to the size the library
// reports for the base. The dual flag decides whether the vtable half has to be fetched first.
struct ExtInterfaceCase {
    const char* name;
    const IID* iid;
    const char* base;
    bool dual;
    std::vector<Method> methods;  // its own, in slot order
};
// Each property contributes its accessors as separate slots, the getter before the setter. A
// derived interface lists only what it adds: IZelIOWatch2 has StartWatch2 alone, although callers
// also reach StartWatch and StopWatch through it.
const ExtInterfaceCase kExtInterfaces[] = {
    {"IZelIOSignalAccess",
     &IID_IZelIOSignalAccess,
     "IUnknown",
     false,
     {ZEL_METHOD(IZelIOSignalAccess, WriteSignal), ZEL_METHOD(IZelIOSignalAccess, ReadSignal),
      ZEL_METHOD(IZelIOSignalAccess, UnpackReadSignal)}},
    {"IZelIOWatchSink",
     &IID_IZelIOWatchSink,
     "IUnknown",
     false,
     {ZEL_METHOD(IZelIOWatchSink, OnSignals)}},
    {"IZelIOWatchSinkInline", &IID_IZelIOWatchSinkInline, "IUnknown", false, {}},
    {"IZelIOWatch",
     &IID_IZelIOWatch,
     "IUnknown",
     false,
     {ZEL_METHOD(IZelIOWatch, StartWatch), ZEL_METHOD(IZelIOWatch, StopWatch)}},
    {"IZelIOWatch2",
     &IID_IZelIOWatch2,
     "IZelIOWatch",
     false,
     {ZEL_METHOD(IZelIOWatch2, StartWatch2)}},
    {"IZelCallback", &IID_IZelCallback, "IUnknown", false, {ZEL_METHOD(IZelCallback, OnResult)}},
    {"IZelAutoSignalFilter",
     &IID_IZelAutoSignalFilter,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoSignalFilter, get_Name), ZEL_METHOD(IZelAutoSignalFilter, put_Name),
      ZEL_METHOD(IZelAutoSignalFilter, get_Types), ZEL_METHOD(IZelAutoSignalFilter, put_Types),
      ZEL_METHOD(IZelAutoSignalFilter, get_Unit), ZEL_METHOD(IZelAutoSignalFilter, put_Unit),
      ZEL_METHOD(IZelAutoSignalFilter, get_Bus), ZEL_METHOD(IZelAutoSignalFilter, put_Bus),
      ZEL_METHOD(IZelAutoSignalFilter, get_Category),
      ZEL_METHOD(IZelAutoSignalFilter, put_Category), ZEL_METHOD(IZelAutoSignalFilter, get_Blocked),
      ZEL_METHOD(IZelAutoSignalFilter, put_Blocked), ZEL_METHOD(IZelAutoSignalFilter, get_Inverted),
      ZEL_METHOD(IZelAutoSignalFilter, put_Inverted)}},
    {"IZelAutoUnitFilter",
     &IID_IZelAutoUnitFilter,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoUnitFilter, get_Name), ZEL_METHOD(IZelAutoUnitFilter, put_Name),
      ZEL_METHOD(IZelAutoUnitFilter, get_Type), ZEL_METHOD(IZelAutoUnitFilter, put_Type),
      ZEL_METHOD(IZelAutoUnitFilter, get_Bus), ZEL_METHOD(IZelAutoUnitFilter, put_Bus),
      ZEL_METHOD(IZelAutoUnitFilter, get_Disabled), ZEL_METHOD(IZelAutoUnitFilter, put_Disabled),
      ZEL_METHOD(IZelAutoUnitFilter, get_Inverted), ZEL_METHOD(IZelAutoUnitFilter, put_Inverted)}},
    {"IZelAutoBusFilter",
     &IID_IZelAutoBusFilter,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoBusFilter, get_Name), ZEL_METHOD(IZelAutoBusFilter, put_Name),
      ZEL_METHOD(IZelAutoBusFilter, get_Type), ZEL_METHOD(IZelAutoBusFilter, put_Type),
      ZEL_METHOD(IZelAutoBusFilter, get_Stopped), ZEL_METHOD(IZelAutoBusFilter, put_Stopped),
      ZEL_METHOD(IZelAutoBusFilter, get_Inverted), ZEL_METHOD(IZelAutoBusFilter, put_Inverted)}},
    {"IZelAutoCollection",
     &IID_IZelAutoCollection,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoCollection, get_Count), ZEL_METHOD(IZelAutoCollection, get_Item),
      ZEL_METHOD(IZelAutoCollection, get__NewEnum)}},
    {"IZelAutoSignal",
     &IID_IZelAutoSignal,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoSignal, get_Name), ZEL_METHOD(IZelAutoSignal, get_Type),
      ZEL_METHOD(IZelAutoSignal, get_Value), ZEL_METHOD(IZelAutoSignal, get_Time),
      ZEL_METHOD(IZelAutoSignal, get_TimeMs), ZEL_METHOD(IZelAutoSignal, get_Quality)}},
    {"IZelAutoSignalEx",
     &IID_IZelAutoSignalEx,
     "IZelAutoSignal",
     true,
     {ZEL_METHOD(IZelAutoSignalEx, get_LogicalValue),
      ZEL_METHOD(IZelAutoSignalEx, get_PhysicalValue),
      ZEL_METHOD(IZelAutoSignalEx, get_PhysicalTime),
      ZEL_METHOD(IZelAutoSignalEx, get_PhysicalQuality), ZEL_METHOD(IZelAutoSignalEx, get_Blocked),
      ZEL_METHOD(IZelAutoSignalEx, get_Unit), ZEL_METHOD(IZelAutoSignalEx, get_Access)}},
    {"IZelAutoUnit",
     &IID_IZelAutoUnit,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoUnit, get_Name), ZEL_METHOD(IZelAutoUnit, get_Type),
      ZEL_METHOD(IZelAutoUnit, get_Bus), ZEL_METHOD(IZelAutoUnit, get_Address),
      ZEL_METHOD(IZelAutoUnit, get_LogicalState), ZEL_METHOD(IZelAutoUnit, get_PhysicalState),
      ZEL_METHOD(IZelAutoUnit, get_Access)}},
    {"IZelAutoBus",
     &IID_IZelAutoBus,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoBus, get_Name), ZEL_METHOD(IZelAutoBus, get_Type),
      ZEL_METHOD(IZelAutoBus, get_LogicalState), ZEL_METHOD(IZelAutoBus, get_PhysicalState),
      ZEL_METHOD(IZelAutoBus, get_Access)}},
    {"IZelAutoCallback",
     &IID_IZelAutoCallback,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoCallback, OnResult)}},
    {"IZelAutoSystem",
     &IID_IZelAutoSystem,
     "IDispatch",
     true,
     {ZEL_METHOD(IZelAutoSystem, Init),
      ZEL_METHOD(IZelAutoSystem, get_Url),
      ZEL_METHOD(IZelAutoSystem, get_Timeout),
      ZEL_METHOD(IZelAutoSystem, put_Timeout),
      ZEL_METHOD(IZelAutoSystem, get_LastError),
      ZEL_METHOD(IZelAutoSystem, NewSignalFilter),
      ZEL_METHOD(IZelAutoSystem, NewUnitFilter),
      ZEL_METHOD(IZelAutoSystem, NewBusFilter),
      ZEL_METHOD(IZelAutoSystem, Signals),
      ZEL_METHOD(IZelAutoSystem, SignalsEx),
      ZEL_METHOD(IZelAutoSystem, Units),
      ZEL_METHOD(IZelAutoSystem, Buses),
      ZEL_METHOD(IZelAutoSystem, CountSignals),
      ZEL_METHOD(IZelAutoSystem, CountUnits),
      ZEL_METHOD(IZelAutoSystem, CountBuses),
      ZEL_METHOD(IZelAutoSystem, IsAnySignalBlocked),
      ZEL_METHOD(IZelAutoSystem, UnblockAllSignals),
      ZEL_METHOD(IZelAutoSystem, Reconfigure),
      ZEL_METHOD(IZelAutoSystem, SignalsAsync),
      ZEL_METHOD(IZelAutoSystem, SignalsExAsync),
      ZEL_METHOD(IZelAutoSystem, UnitsAsync),
      ZEL_METHOD(IZelAutoSystem, BusesAsync),
      ZEL_METHOD(IZelAutoSystem, CountSignalsAsync),
      ZEL_METHOD(IZelAutoSystem, CountUnitsAsync),
      ZEL_METHOD(IZelAutoSystem, CountBusesAsync),
      ZEL_METHOD(IZelAutoSystem, Wait),
      ZEL_METHOD(IZelAutoSystem, WriteSignal),
      ZEL_METHOD(IZelAutoSystem, ReadSignal),
      ZEL_METHOD(IZelAutoSystem, Watch),
      ZEL_METHOD(IZelAutoSystem, StopWatch)}},
    {"IZelAutoWatchBatch",
     &IID_IZelAutoWatchBatch,
     "IZelAutoCollection",
     true,
     {ZEL_METHOD(IZelAutoWatchBatch, get_Cookie), ZEL_METHOD(IZelAutoWatchBatch, get_Full),
      ZEL_METHOD(IZelAutoWatchBatch, get_Coalesced)}},
};
#undef ZEL_METHOD

// The header's name of a library function: properties carry get_ or put_.
std::string HeaderName(ITypeInfo* info, const FUNCDESC& func) {
    // The library stores both accessors of a property under one name and tells them apart by the
    // kind of call, so Name read becomes get_Name and Name written put_Name. Other kinds keep
    // their plain name.
    const std::string name = Name(info, func.memid);
    if (func.invkind == INVOKE_PROPERTYGET) return "get_" + name;
    if (func.invkind == INVOKE_PROPERTYPUT) return "put_" + name;
    return name;
}

// Writes the same brackets and separators as Params, "()" for no parameters included, because the
// two results are compared as whole strings.
std::string RenderedParams(ITypeInfo* info, const FUNCDESC& func) {
    std::string text = "(";
    for (SHORT i = 0; i < func.cParams; ++i) {
        if (i) text += ", ";
        text += Rendered(info, func.lprgelemdescParam[i].tdesc);
    }
    return text + ")";
}

// Adds the field types to the checks made on the first library: two types of equal size, such as a
// signed and an unsigned 32-bit integer, would pass a comparison of offsets alone.
TEST_F(TypeLibrary, ExtensionRecordsHaveTheHeadersLayoutAndTypes) {
    for (const ExtRecordCase& r : kExtRecords) {
        SCOPED_TRACE(r.name);
        // Searched directly, since Find looks only in the first library.
        const auto it = extByName.find(r.name);
        ASSERT_NE(it, extByName.end());
        ITypeInfo* info = it->second.get();
        TypeAttr attr(info);
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_RECORD);
        EXPECT_EQ(attr->cbSizeInstance, r.size);
        // Stops the test before the visitor could index past the expected fields.
        ASSERT_EQ(attr->cVars, r.fields.size());
        std::size_t i = 0;
        ForEachVar(info, attr->cVars, [&](const std::string& name, const VARDESC& var) {
            // A library spells a name as its first use does, whatever the case: the record's
            // count is the object model's Count there.
            EXPECT_TRUE(SameIgnoringCase(name, r.fields[i].name)) << name;
            EXPECT_EQ(static_cast<std::size_t>(var.oInst), r.fields[i].offset) << name;
            EXPECT_EQ(Rendered(info, var.elemdescVar.tdesc), r.fields[i].type) << name;
            ++i;
        });
    }
}

// Every method in the header's slot order with the header's parameter types; for a dual
// interface, its vtable half.
TEST_F(TypeLibrary, ExtensionInterfacesHaveTheHeadersSlotsAndSignatures) {
    for (const ExtInterfaceCase& c : kExtInterfaces) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(extension->GetTypeInfoOfGuid(*c.iid, info.put()), S_OK);
        EXPECT_EQ(Name(info.get(), MEMBERID_NIL), c.name);
        // For a dual interface the lookup by IID yields the dispatch description. Index -1 asks
        // for its other half, the vtable interface, where every function returns HRESULT and
        // results are ordinary out parameters, as in the header.
        if (c.dual) {
            TypeAttr dispatch(info.get());
            ASSERT_TRUE(dispatch);
            ASSERT_EQ(dispatch->typekind, TKIND_DISPATCH);
            EXPECT_TRUE(dispatch->wTypeFlags & TYPEFLAG_FDUAL);
            HREFTYPE vtableHalf = 0;
            ASSERT_EQ(info->GetRefTypeOfImplType(-1, &vtableHalf), S_OK);
            ComPtr<ITypeInfo> half;
            ASSERT_EQ(info->GetRefTypeInfo(vtableHalf, half.put()), S_OK);
            info = std::move(half);
        }
        TypeAttr attr(info.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        // The flag is expected on the dual interfaces and must be absent from the others, so both
        // directions are checked. Comparing with 0 first reduces the masked bits to a bool.
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) != 0, c.dual);
        HREFTYPE baseRef = 0;
        ASSERT_EQ(info->GetRefTypeOfImplType(0, &baseRef), S_OK);
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(info->GetRefTypeInfo(baseRef, base.put()), S_OK);
        EXPECT_EQ(Name(base.get(), MEMBERID_NIL), c.base);
        TypeAttr baseAttr(base.get());
        ASSERT_TRUE(baseAttr);
        ASSERT_EQ(attr->cFuncs, c.methods.size());
        // Own slots follow the base's. IZelIOWatch has IUnknown's 3 and 2 of its own, 40 bytes
        // with 8-byte pointers; IZelIOWatch2 adds one, so StartWatch2 is expected at offset 40 and
        // the table at 48 bytes.
        EXPECT_EQ(attr->cbSizeVft, baseAttr->cbSizeVft + c.methods.size() * sizeof(void*));
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* func = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
            EXPECT_EQ(HeaderName(info.get(), *func), c.methods[i].name);
            EXPECT_EQ(static_cast<std::size_t>(func->oVft), baseAttr->cbSizeVft + i * sizeof(void*))
                << c.methods[i].name;
            EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT) << c.methods[i].name;
            EXPECT_EQ(RenderedParams(info.get(), *func), c.methods[i].params) << c.methods[i].name;
            // Goes back to the type info it came from, after the last use of the parameter
            // descriptors it contains.
            info->ReleaseFuncDesc(func);
        }
    }
}

// The extension refers to the first library's records instead of holding copies of them.
TEST_F(TypeLibrary, ExtensionHoldsNoCopyOfTheFirstLibrary) {
    // A type name present in both libraries would mean a second definition, which a client
    // importing both would meet as a clash.
    for (const auto& entry : extByName) EXPECT_EQ(Find(entry.first), nullptr) << entry.first;
    ComPtr<ITypeInfo> access;
    ASSERT_EQ(extension->GetTypeInfoOfGuid(IID_IZelIOSignalAccess, access.put()), S_OK);
    FUNCDESC* read = nullptr;
    // Index 1 is ReadSignal, the second entry of IZelIOSignalAccess in kExtInterfaces; a change of
    // the slot order there has to be followed here.
    ASSERT_EQ(access->GetFuncDesc(1, &read), S_OK);
    // The third parameter is a pointer, so lptdesc leads to the record behind it. This is a
    // reference into the function descriptor, which is why the descriptor is released only after
    // hreftype has been used.
    const TYPEDESC& record = *read->lprgelemdescParam[2].tdesc.lptdesc;
    ASSERT_EQ(record.vt, VT_USERDEFINED);
    ComPtr<ITypeInfo> ref;
    ASSERT_EQ(access->GetRefTypeInfo(record.hreftype, ref.put()), S_OK);
    access->ReleaseFuncDesc(read);
    ComPtr<ITypeLib> home;
    UINT index = 0;
    // Asks the resolved type which library defines it. The GUID compared below must be the first
    // library's; a copy of the record would name the extension instead.
    ASSERT_EQ(ref->GetContainingTypeLib(home.put(), &index), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(home->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_ZELIOSYSTEMLib));
    home->ReleaseTLibAttr(attr);
}

}  // namespace
