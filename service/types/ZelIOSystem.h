// The public contract of the IO system server: records, unions, enumerations, interfaces and
// identifiers of the type library ZELIOSYSTEMLib (1.0, locale 0x409), plus the internal record
// ZelOutParams and the internal interfaces IZelBase, IZelEnumInternal and IZelCallback.
//
// Applications include this header alone: every identifier is defined here as an inline constant,
// so nothing else has to be linked. The layouts are those of the 32-bit server; on 64-bit Windows
// the records take the platform's natural layout (8-byte pointers and BSTRs, 24-byte VARIANT).
// The checks at the end enforce each layout on its platform.
#pragma once

#include "platform/ZelPlatform.h"

// clang-format off
// {3DD8CA3E-B4A7-42F0-A4C0-503EAED2860A}
inline constexpr GUID CLSID_ZelIOSystem = {0x3DD8CA3E, 0xB4A7, 0x42F0, {0xA4, 0xC0, 0x50, 0x3E, 0xAE, 0xD2, 0x86, 0x0A}};
// {1EAA78AA-D1BE-4EFC-A84A-DEBCF23EDECC}
inline constexpr GUID CLSID_ZelIOSystem2 = {0x1EAA78AA, 0xD1BE, 0x4EFC, {0xA8, 0x4A, 0xDE, 0xBC, 0xF2, 0x3E, 0xDE, 0xCC}};
// {DFC67B57-C479-4945-B411-48FBE15C85ED}
inline constexpr GUID LIBID_ZELIOSYSTEMLib = {0xDFC67B57, 0xC479, 0x4945, {0xB4, 0x11, 0x48, 0xFB, 0xE1, 0x5C, 0x85, 0xED}};
// {DBBA38BD-30B3-4C69-804F-3D86AEBF3BAF}
inline constexpr IID IID_IZelIOSystem = {0xDBBA38BD, 0x30B3, 0x4C69, {0x80, 0x4F, 0x3D, 0x86, 0xAE, 0xBF, 0x3B, 0xAF}};
// {C6D24AF7-85C0-4906-A725-F021135C39C7}
inline constexpr IID IID_IZelHelperBase = {0xC6D24AF7, 0x85C0, 0x4906, {0xA7, 0x25, 0xF0, 0x21, 0x13, 0x5C, 0x39, 0xC7}};
// {32A445C0-DFE9-4425-B35D-F18228FA61B3}
inline constexpr IID IID_IZelIOSignalSearch = {0x32A445C0, 0xDFE9, 0x4425, {0xB3, 0x5D, 0xF1, 0x82, 0x28, 0xFA, 0x61, 0xB3}};
// {DB09AD34-056D-4E75-BB43-3D8C2CD80477}
inline constexpr IID IID_IZelIOSignalSearch2 = {0xDB09AD34, 0x056D, 0x4E75, {0xBB, 0x43, 0x3D, 0x8C, 0x2C, 0xD8, 0x04, 0x77}};
// {58C1F4ED-8CC9-4EC2-AF6D-538470E4A864}
inline constexpr IID IID_IZelSubscribe = {0x58C1F4ED, 0x8CC9, 0x4EC2, {0xAF, 0x6D, 0x53, 0x84, 0x70, 0xE4, 0xA8, 0x64}};
// {4CAEBB50-BADD-457C-8B78-7AB9F5073A34}
inline constexpr IID IID_IZelIOUnitSearch = {0x4CAEBB50, 0xBADD, 0x457C, {0x8B, 0x78, 0x7A, 0xB9, 0xF5, 0x07, 0x3A, 0x34}};
// {BD8BB269-795F-4673-8E59-B8ADDBED203D}
inline constexpr IID IID_IZelIOUnitSearch2 = {0xBD8BB269, 0x795F, 0x4673, {0x8E, 0x59, 0xB8, 0xAD, 0xDB, 0xED, 0x20, 0x3D}};
// {18F1D403-79FB-47B7-9081-5A39E3ABF17B}
inline constexpr IID IID_IZelIOBusSearch = {0x18F1D403, 0x79FB, 0x47B7, {0x90, 0x81, 0x5A, 0x39, 0xE3, 0xAB, 0xF1, 0x7B}};
// {C781851A-820E-40D4-A7CF-AB35DC1EE3A3}
inline constexpr IID IID_IZelIOBusSearch2 = {0xC781851A, 0x820E, 0x40D4, {0xA7, 0xCF, 0xAB, 0x35, 0xDC, 0x1E, 0xE3, 0xA3}};
// {4A624ED7-A81D-4A15-8700-3E65C0BC2CFD}
inline constexpr IID IID__IZelObjectEvents = {0x4A624ED7, 0xA81D, 0x4A15, {0x87, 0x00, 0x3E, 0x65, 0xC0, 0xBC, 0x2C, 0xFD}};
// {3DF94D76-B5EC-4DC6-ACCE-FB266406B8DF}
inline constexpr IID IID_IEnumZelIOSignal = {0x3DF94D76, 0xB5EC, 0x4DC6, {0xAC, 0xCE, 0xFB, 0x26, 0x64, 0x06, 0xB8, 0xDF}};
// {771264CE-AE23-411D-A200-FE0C57940DCD}
inline constexpr IID IID_IEnumZelIOSignalEx = {0x771264CE, 0xAE23, 0x411D, {0xA2, 0x00, 0xFE, 0x0C, 0x57, 0x94, 0x0D, 0xCD}};
// {7B06EAF0-1306-4CBE-8C3A-A9DF2EC6C7CD}
inline constexpr IID IID_IEnumZelIOUnit = {0x7B06EAF0, 0x1306, 0x4CBE, {0x8C, 0x3A, 0xA9, 0xDF, 0x2E, 0xC6, 0xC7, 0xCD}};
// {4DD58885-44C2-4690-A0EF-B350B248AD67}
inline constexpr IID IID_IEnumZelIOBus = {0x4DD58885, 0x44C2, 0x4690, {0xA0, 0xEF, 0xB3, 0x50, 0xB2, 0x48, 0xAD, 0x67}};
// {41647EEC-6387-44F2-9E18-82786A43BF3A}
inline constexpr IID IID_IZelBase = {0x41647EEC, 0x6387, 0x44F2, {0x9E, 0x18, 0x82, 0x78, 0x6A, 0x43, 0xBF, 0x3A}};
// {B70DC8F9-8743-4190-913D-409820E8E17B}
inline constexpr IID IID_IZelEnumInternal = {0xB70DC8F9, 0x8743, 0x4190, {0x91, 0x3D, 0x40, 0x98, 0x20, 0xE8, 0xE1, 0x7B}};
// {94DD9645-60A3-4CE9-A1EB-FF4FA1573E85}
inline constexpr IID IID_IZelCallback = {0x94DD9645, 0x60A3, 0x4CE9, {0xA1, 0xEB, 0xFF, 0x4F, 0xA1, 0x57, 0x3E, 0x85}};
// clang-format on

// ---------------------------------------------------------------------------------------------
// Enumerations (32-bit signed)

typedef enum ZelCallType { Async = 0, Sync = 1 } ZelCallType;

// Each kind has a bit of its own, so that the type field of ZelIOSignalSearchProperties can name
// several at once: DI with DO is 1 + 2 = 3, and all six together are 63. A further kind would have
// to take 64, not 33. Zero is the empty set.
typedef enum ZelIOSignalType {
    ZelIOSignalType_NotDefined = 0,
    ZelIOSignalType_DI = 1,
    ZelIOSignalType_DO = 2,
    ZelIOSignalType_GI = 4,
    ZelIOSignalType_GO = 8,
    ZelIOSignalType_AI = 16,
    ZelIOSignalType_AO = 32
} ZelIOSignalType;

// Plain consecutive values, not bits, so they must not be combined. Quality is stored per value:
// in ZelIOSignalObjectEx the logical and the physical value each carry their own. A zeroed record
// reads as Unknown, not as Good.
typedef enum ZelIOSignalValueQuality {
    IOSignalValueQuality_Unknown = 0,
    IOSignalValueQuality_Good = 1,
    IOSignalValueQuality_Bad = 2
} ZelIOSignalValueQuality;

// Three states, so code must not treat "not Blocked" as Unblocked: Unknown is neither. Only the
// extended signal record carries this state.
typedef enum ZelIOSignalLogicalState {
    IOSignalLogicalState_Unknown = 0,
    IOSignalLogicalState_Blocked = 1,
    IOSignalLogicalState_Unblocked = 2
} ZelIOSignalLogicalState;

// One bit per level, so a single accessLevel field has room for several: LocalManual with
// RemoteAuto is 2 + 16 = 18. Combining them in C++ gives an int, which needs a cast back to this
// type. Test a level with a mask rather than with equality.
typedef enum ZelIOAccessLevels {
    ZelIOAccessLevel_None = 0,
    ZelIOAccessLevel_Tervo = 1,
    ZelIOAccessLevel_LocalManual = 2,
    ZelIOAccessLevel_LocalAuto = 4,
    ZelIOAccessLevel_RemoteManual = 8,
    ZelIOAccessLevel_RemoteAuto = 16
} ZelIOAccessLevels;

// These enumerators are unscoped, so the name data lands in the global namespace of every file
// that includes this header. Members and locals called data hide it, as in ZelOutParams, where an
// unqualified data inside a derived class means the VARIANT.
typedef enum ZelContainData { data = 0, NoData = 1, BinaryData = 2 } ZelContainData;

typedef enum ZelIOUnitLogicalState {
    IOUnitLogicalState_Unknown = 0,
    IOUnitLogicalState_Disabled = 1,
    IOUnitLogicalState_Enabled = 2
} ZelIOUnitLogicalState;

// The numbering agrees with ZelIOBusPhysicalState only in part: Running is 2 and Error is 3 in
// both, but Startup is 6 here and 4 there, and Init is 7 here and 5 there. A value of one must
// therefore never be cast to the other.
typedef enum ZelIOUnitPhysicalState {
    IOUnitPhysicalState_Unknown = 0,
    IOUnitPhysicalState_Deactivated = 1,
    IOUnitPhysicalState_Running = 2,
    IOUnitPhysicalState_Error = 3,
    IOUnitPhysicalState_Unconnected = 4,
    IOUnitPhysicalState_Unconfigured = 5,
    IOUnitPhysicalState_Startup = 6,
    IOUnitPhysicalState_Init = 7
} ZelIOUnitPhysicalState;

typedef enum ZelIOBusLogicalState {
    IOBusLogicalState_Unknown = 0,
    IOBusLogicalState_Stopped = 1,
    IOBusLogicalState_Started = 2
} ZelIOBusLogicalState;

// Has no counterparts to the Unconnected and Unconfigured states of units, which is why Startup
// and Init have lower numbers here than in ZelIOUnitPhysicalState.
typedef enum ZelIOBusPhysicalState {
    IOBusPhysicalState_Unknown = 0,
    IOBusPhysicalState_Halted = 1,
    IOBusPhysicalState_Running = 2,
    IOBusPhysicalState_Error = 3,
    IOBusPhysicalState_Startup = 4,
    IOBusPhysicalState_Init = 5
} ZelIOBusPhysicalState;

// Retrieval modes carried in ZelRetrievalParams.noOfElts (0 or more asks for that many).
enum ZelRetrievalMode : LONG { RetrieveOptimal = -1, RetrieveNoElts = -3 };

// ---------------------------------------------------------------------------------------------
// Records

// Request parameters that every request operation takes first; null means synchronous, no callback.
typedef struct ZelInParams {
    const IID* riid;       // names the interface pCallback offers (IID_IZelCallback)
    // The record is a plain struct and does no reference counting, so copying it does not keep the
    // callback alive. Code that holds the pointer beyond the call needs a reference of its own.
    IUnknown* pCallback;   // completion callback, or null
    // Async is 0, so a zeroed record asks for an asynchronous call, whereas a null ZelInParams
    // pointer means a synchronous one. A caller that fills in a record only for its timeout has to
    // set Sync explicitly.
    ZelCallType callType;  // Sync (1) waits and decodes; anything else is asynchronous
    ULONG timeOut;         // for the connection
    ULONG userDef;         // copied into every notification
    ULONG reserved;
    ULONG cid;
} ZelInParams;

// Result record filled by the connection and built by the server for notifications.
typedef struct ZelOutParams {
    // The outcome of the operation itself. ReportControllerError does nothing but return it when
    // it is a success code, and replaces the object's error text when it is a failure.
    HRESULT status;
    // Must start out as VT_EMPTY: VariantClear on an uninitialized VARIANT could release a stray
    // pointer. CSmartStruct zeroes the record for that reason and clears it on destruction. A
    // string counts only when vt is exactly VT_BSTR; otherwise ReportControllerError falls back to
    // a fixed text.
    VARIANT data;  // the answer (VT_BSTR), or the error text of a failure notification
    ULONG userDef;
    ULONG reserved;
} ZelOutParams;

// Taken by Subscribe, whose implementation in this server leaves the parameter unnamed and never
// reads it. The record still belongs to the type library contract, so its layout is checked below
// like that of the others.
typedef struct ZelEventParams {
    const IID* riid;
    IUnknown* pSink;
    ULONG subscriptionType;
    ULONG pollTime;
    ULONG userDef;
    ZelContainData containData;
} ZelEventParams;

// The argument of OnChange. Its time is a FILETIME, which counts 100-nanosecond steps, while
// ZelIOSignalValue holds milliseconds, so the two cannot be compared without conversion.
typedef struct ZelEventData {
    ULONG userDef;
    VARIANT data;
    FILETIME time;
    HRESULT status;
    ULONG eventId;
} ZelEventData;

// An array type, embedded in ZelRetrievalParams as 16 bytes, so copying that record copies the
// cursor too. Used directly as a function parameter it would decay to a pointer.
typedef ULONG ZelRetrievalCursor[4];

typedef struct ZelRetrievalParams {
    ULONG mark;
    ZelRetrievalCursor cursor;
    // Signed because negative values are modes and not counts: 50 asks for 50 elements, -1 is
    // RetrieveOptimal and -3 is RetrieveNoElts. Check for the modes before using the field as a
    // size, since -1 converted to an unsigned type becomes a huge number.
    LONG noOfElts;
    LONG bLast;
} ZelRetrievalParams;

// Passed by value to the searches, which copies the BSTR pointers but not the strings. Under the
// COM rules for input parameters the strings remain the caller's, so the called side must not free
// them.
typedef struct ZelIOSignalSearchProperties {
    ULONG method;
    LONG bInvertedSearch;
    BSTR name;
    ULONG type;  // set of ZelIOSignalType bits
    BSTR unit;
    BSTR bus;
    BSTR category;
    LONG blocked;
} ZelIOSignalSearchProperties;

// Here type is a string, unlike the bit set of the same name in the signal filter. The two records
// are not interchangeable, although both begin with method, bInvertedSearch and name.
typedef struct ZelIOUnitSearchProperties {
    ULONG method;
    LONG bInvertedSearch;
    BSTR name;
    BSTR type;
    BSTR bus;
    LONG disabled;
} ZelIOUnitSearchProperties;

typedef struct ZelIOBusSearchProperties {
    ULONG method;
    LONG bInvertedSearch;
    BSTR name;
    BSTR type;
    LONG stopped;
} ZelIOBusSearchProperties;

// Both members share the same 32 bits and the union does not record which one was written, so that
// has to come from the bIsDigital field beside it. Reading the wrong member yields a bit pattern:
// the float 1.0 read as digital is 0x3F800000, or 1065353216.
typedef union ZelIOSignalValueType {
    FLOAT analog;
    ULONG digital;
} ZelIOSignalValueType;

typedef struct ZelIOSignalValue {
    ULONGLONG time;  // milliseconds
    // One byte, followed by three bytes of padding before value at offset 12. The padding is not
    // set when the fields are assigned one by one, so records should be compared field by field
    // and not with memcmp.
    CHAR bIsDigital;
    ZelIOSignalValueType value;
    ZelIOSignalValueQuality quality;
} ZelIOSignalValue;

// Assigning one record to another copies only the name pointer. Two records that are released
// separately each need their own copy of the string, or it would be freed twice.
typedef struct ZelIOSignalObject {
    BSTR name;
    ZelIOSignalType type;
    ZelIOSignalValue signalValue;
} ZelIOSignalObject;

// Holds two strings, name and unit, so code that copies or releases records must treat both. The
// logical and physical values are complete ZelIOSignalValue records, each with its own time, kind
// and quality.
typedef struct ZelIOSignalObjectEx {
    BSTR name;
    ZelIOSignalType type;
    ZelIOSignalValue logicalValue;
    ZelIOSignalValue physicalValue;
    ZelIOSignalLogicalState logicalState;
    BSTR unit;
    ZelIOAccessLevels accessLevel;
} ZelIOSignalObjectEx;

// Four separately allocated strings. The sites table has an allocation site for each of them, so
// building a record can stop halfway, and the strings already made then still have to be released.
typedef struct ZelIOUnitObject {
    BSTR name;
    BSTR type;
    BSTR bus;
    BSTR address;
    ZelIOUnitLogicalState logicalState;
    ZelIOUnitPhysicalState physicalState;
    ZelIOAccessLevels accessLevel;
} ZelIOUnitObject;

typedef struct ZelIOBusObject {
    BSTR name;
    BSTR type;
    ZelIOBusLogicalState logicalState;
    ZelIOBusPhysicalState physicalState;
    ZelIOAccessLevels accessLevel;
} ZelIOBusObject;

// ---------------------------------------------------------------------------------------------
// Interfaces (custom vtable interfaces; slots 0-2 are those of IUnknown)

struct IEnumZelIOSignal;
// Declarations are enough here, because the search interfaces only pass pointers to these types.
// The definitions follow further down, where the shared macro generates them.
struct IEnumZelIOSignalEx;
struct IEnumZelIOUnit;
struct IEnumZelIOBus;

// The order of the methods is the binary contract: Init is slot 3 and UnblockAllSignals slot 7.
// Inserting, removing or reordering a method would make compiled callers reach the wrong function,
// so new operations belong in a new interface with its own identifier. Init has to succeed before
// the other operations, each of which has a not-initialized site in the table.
struct IZelIOSystem : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Init(BSTR Url) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconfigure(ZelInParams* pRip) = 0;
    // In a synchronous call the answer is decoded straight into pIsBlocked. In an asynchronous one
    // it arrives in the data field of the callback's record, and the caller decodes it with
    // UnpackIsAnySignalBlocked. The search methods are paired with their unpack methods in the
    // same way.
    virtual HRESULT STDMETHODCALLTYPE IsAnySignalBlocked(ZelInParams* pRip, LONG* pIsBlocked) = 0;
    // Expects the VARIANT of a notification as delivered, holding a BSTR. The sites table lists
    // separate failures for a null variant, one that is not a BSTR, and a string that does not
    // match.
    virtual HRESULT STDMETHODCALLTYPE UnpackIsAnySignalBlocked(VARIANT* pData, LONG* pIsBlocked) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnblockAllSignals(ZelInParams* pRip) = 0;
};

struct IZelHelperBase : IUnknown {
    // The caller owns the returned string and releases it with SysFreeString. An object without an
    // error text answers S_OK with a null string, so success alone does not mean that there is
    // something to show.
    virtual HRESULT STDMETHODCALLTYPE GetLastErrorInfo(BSTR* pErrorText) = 0;
    // Stores a copy of the string when vt is exactly VT_BSTR, the form in which a failure
    // notification carries its text. A null pointer gives E_POINTER, and any other variant type
    // gives a failure code, including a string passed by reference.
    virtual HRESULT STDMETHODCALLTYPE SetLastErrorInfo(VARIANT* pData) = 0;
};

struct IZelIOSignalSearch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SearchSignals(ZelInParams* pRip,
                                                    ZelIOSignalSearchProperties SearchProps,
                                                    ZelRetrievalParams* pRetPar,
                                                    IEnumZelIOSignal** ppEnumSignals) = 0;
    // The result must match the search that was started: this method yields plain signal records,
    // and the answer to an extended search goes to UnpackSearchSignalsEx.
    virtual HRESULT STDMETHODCALLTYPE UnpackSearchSignals(VARIANT* pData,
                                                          ZelRetrievalParams* pRetPar,
                                                          IEnumZelIOSignal** ppEnumSignals) = 0;
    virtual HRESULT STDMETHODCALLTYPE SearchSignalsEx(ZelInParams* pRip,
                                                      ZelIOSignalSearchProperties SearchProps,
                                                      ZelRetrievalParams* pRetPar,
                                                      IEnumZelIOSignalEx** ppEnumSignals) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnpackSearchSignalsEx(VARIANT* pData,
                                                            ZelRetrievalParams* pRetPar,
                                                            IEnumZelIOSignalEx** ppEnumSignals) = 0;
    // The two filters are checked separately and have sites of their own, 436 and 441 for the
    // first, 447 and 452 for the second, so the number in the error text tells which filter was
    // refused.
    virtual HRESULT STDMETHODCALLTYPE SearchSignals2(ZelInParams* pRip,
                                                     ZelIOSignalSearchProperties SearchProps1,
                                                     ZelIOSignalSearchProperties SearchProps2,
                                                     ZelRetrievalParams* pRetPar,
                                                     IEnumZelIOSignal** ppEnumSignals) = 0;
    virtual HRESULT STDMETHODCALLTYPE SearchSignalsEx2(ZelInParams* pRip,
                                                       ZelIOSignalSearchProperties SearchProps1,
                                                       ZelIOSignalSearchProperties SearchProps2,
                                                       ZelRetrievalParams* pRetPar,
                                                       IEnumZelIOSignalEx** ppEnumSignals) = 0;
};

// Answered by ZelIOSystem2 objects only; no operations of its own.
struct IZelIOSignalSearch2 : IZelIOSignalSearch {};

struct IZelSubscribe : IUnknown {
    // This server grants no subscription. Once the parameters and the initialization have been
    // checked, it passes E_NOTIMPL to the callback step, or E_POINTER when cookie is null, and it
    // never writes to cookie.
    virtual HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* prin, ZelEventParams* pRep,
                                                ULONG* cookie) = 0;
    // Forwards dw to the connection as the cookie to cancel. The answer holds nothing to decode,
    // so the request runs without an output pointer.
    virtual HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* prin, ULONG dw) = 0;
};

struct IZelIOUnitSearch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SearchUnits(ZelInParams* pRip,
                                                  ZelIOUnitSearchProperties SearchProps,
                                                  ZelRetrievalParams* pRetPar,
                                                  IEnumZelIOUnit** ppEnumUnits) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnpackSearchUnits(VARIANT* pData,
                                                        ZelRetrievalParams* pRetPar,
                                                        IEnumZelIOUnit** ppEnumUnits) = 0;
};
// Adds no slots, so its vtable is the same as that of IZelIOUnitSearch. Only the identifier
// differs, which lets a client find out through QueryInterface whether an object offers it.
// IZelIOBusSearch2 relates to its base in the same way.
struct IZelIOUnitSearch2 : IZelIOUnitSearch {};

struct IZelIOBusSearch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SearchBuses(ZelInParams* pRip,
                                                  ZelIOBusSearchProperties SearchProps,
                                                  ZelRetrievalParams* pRetPar,
                                                  IEnumZelIOBus** ppEnumBuses) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnpackSearchBuses(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                        IEnumZelIOBus** ppEnumBuses) = 0;
};
struct IZelIOBusSearch2 : IZelIOBusSearch {};

// Declared as the classes' default source interface; never raised.
struct _IZelObjectEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnChange(ZelEventData* data) = 0;
};

// The four enumerator interfaces share one layout over their record type.
#define ZEL_DECLARE_ENUM_INTERFACE(Interface, Record)                                           \
    struct Interface : IUnknown {                                                               \
        virtual HRESULT STDMETHODCALLTYPE RemNext(ULONG cElems, Record* prgElems,               \
                                                  ULONG* pcFetched) = 0;                        \
        virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cElems) = 0;                               \
        virtual HRESULT STDMETHODCALLTYPE Reset() = 0;                                          \
        virtual HRESULT STDMETHODCALLTYPE Clone(Interface** ppenum) = 0;                        \
        virtual HRESULT STDMETHODCALLTYPE Sort(INT mode) = 0;                                   \
        virtual HRESULT STDMETHODCALLTYPE Filter(INT mode) = 0;                                 \
        virtual HRESULT STDMETHODCALLTYPE UnFilter() = 0;                                       \
    }

// The macro leaves out the closing semicolon, so each use supplies it. Clone returns the same
// interface type it is called on, which keeps the record type fixed for every copy of an
// enumerator.
ZEL_DECLARE_ENUM_INTERFACE(IEnumZelIOSignal, ZelIOSignalObject);
// The slots are in the same order as in the plain version, but RemNext fills an array with a
// larger stride, 72 bytes instead of 32 on 32-bit Windows. Calling through the wrong interface
// would overrun a buffer sized for the smaller record.
ZEL_DECLARE_ENUM_INTERFACE(IEnumZelIOSignalEx, ZelIOSignalObjectEx);
ZEL_DECLARE_ENUM_INTERFACE(IEnumZelIOUnit, ZelIOUnitObject);
ZEL_DECLARE_ENUM_INTERFACE(IEnumZelIOBus, ZelIOBusObject);
#undef ZEL_DECLARE_ENUM_INTERFACE

// ---- internal interfaces (not in the type library) ----

// Error text of an object: a new copy of the text, or a null string when there is none.
struct IZelBase : IUnknown {
    // ReportConnectionError asks a connection for this interface and puts the returned text in
    // front of its own trace entry. That is how a message from a lower layer gets into the error
    // text of this object.
    virtual HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* pErrorText) = 0;
};

// Offered by every enumerator: its whole array, owned by the enumerator.
struct IZelEnumInternal : IUnknown {
    // The pointer is untyped, so the caller must know from the enumerator's public interface which
    // of the four records it points to. The array must not be freed by the caller, nor used after
    // the enumerator is gone.
    virtual HRESULT STDMETHODCALLTYPE GetElements(ULONG* pCount, void** ppFirst) = 0;
};

// The caller's completion interface; the server calls OnResult and ignores its result.
struct IZelCallback : IUnknown {
    // The outcome of the operation is in the status field of the record. The return value has no
    // effect, so a callback cannot use it to refuse or repeat a notification.
    virtual HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* pResult) = 0;
};

// ---------------------------------------------------------------------------------------------
// Layouts: the 32-bit contract, and the natural 64-bit layout of the same records

#include <cstddef>

// Checked by the compiler alone, with no cost at run time. The type name is turned into the
// message, so a failed check names the record concerned.
#define ZEL_CHECK_LAYOUT(Type, Size) static_assert(sizeof(Type) == (Size), #Type " size")
// Size checks alone would miss two fields of equal size that were swapped, for example timeOut and
// userDef in ZelInParams. Checking each field's offset catches that.
#define ZEL_CHECK_OFFSET(Type, Field, Offset) \
    static_assert(offsetof(Type, Field) == (Offset), #Type "." #Field " offset")

// An enumeration without a fixed underlying type may be made smaller by some compiler settings;
// the two values of ZelCallType would fit in one byte. That would shift every field after it. The
// enumerations not listed here are covered by the size and offset checks of the records that
// contain them.
static_assert(sizeof(ZelCallType) == 4 && sizeof(ZelIOSignalType) == 4 &&
                  sizeof(ZelIOAccessLevels) == 4 && sizeof(ZelContainData) == 4,
              "enumerations are 32 bits");
// Some 32-bit ABIs and packing options align 64-bit fields to 4 bytes only. ZelOutParams would
// then put data at offset 4 and shrink from 32 to 28 bytes, which callers built with the normal
// layout could not read.
static_assert(alignof(ZelOutParams) == 8 && alignof(ZelIOSignalValue) == 8 &&
                  alignof(ZelIOSignalObject) == 8 && alignof(ZelIOSignalObjectEx) == 8 &&
                  alignof(ZelEventData) == 8,
              "records holding 64-bit fields are 8-byte aligned");

// Records without pointers or VARIANTs: one layout everywhere.
ZEL_CHECK_LAYOUT(ZelRetrievalParams, 28);
ZEL_CHECK_OFFSET(ZelRetrievalParams, mark, 0);
ZEL_CHECK_OFFSET(ZelRetrievalParams, cursor, 4);
// The cursor starts at 4 and takes 4 * 4 = 16 bytes, so this field is at 20. There is no padding
// anywhere in the record.
ZEL_CHECK_OFFSET(ZelRetrievalParams, noOfElts, 20);
ZEL_CHECK_OFFSET(ZelRetrievalParams, bLast, 24);
ZEL_CHECK_LAYOUT(ZelIOSignalValueType, 4);
ZEL_CHECK_LAYOUT(ZelIOSignalValue, 24);
ZEL_CHECK_OFFSET(ZelIOSignalValue, time, 0);
ZEL_CHECK_OFFSET(ZelIOSignalValue, bIsDigital, 8);
ZEL_CHECK_OFFSET(ZelIOSignalValue, value, 12);
// The last field ends at 20, and the 8-byte alignment rounds the record up to 24. That tail
// padding keeps time aligned in every element of an array.
ZEL_CHECK_OFFSET(ZelIOSignalValue, quality, 16);

// The 16-byte VARIANT: 32-bit Windows, and the native stand-in.
#if !defined(_WIN64)
ZEL_CHECK_LAYOUT(ZelOutParams, 32);
ZEL_CHECK_OFFSET(ZelOutParams, status, 0);
// Four bytes of padding follow status, because a VARIANT needs 8-byte alignment. With its 16 bytes
// it ends at 24, where userDef follows directly.
ZEL_CHECK_OFFSET(ZelOutParams, data, 8);
ZEL_CHECK_OFFSET(ZelOutParams, userDef, 24);
ZEL_CHECK_OFFSET(ZelOutParams, reserved, 28);
ZEL_CHECK_LAYOUT(ZelEventData, 40);
ZEL_CHECK_OFFSET(ZelEventData, userDef, 0);
ZEL_CHECK_OFFSET(ZelEventData, data, 8);
// A FILETIME consists of two 32-bit halves and needs only 4-byte alignment, so it is not the
// reason for the record's 8-byte alignment. That comes from the VARIANT.
ZEL_CHECK_OFFSET(ZelEventData, time, 24);
ZEL_CHECK_OFFSET(ZelEventData, status, 32);
ZEL_CHECK_OFFSET(ZelEventData, eventId, 36);
#endif

#if defined(_WIN32) && !defined(_WIN64)
// Unlike the block above, this one also requires _WIN32, because its records hold pointers or
// BSTRs and the offsets are right only where those take 4 bytes. Here the seven fields of 4 bytes
// each give 28.
ZEL_CHECK_LAYOUT(ZelInParams, 28);
ZEL_CHECK_OFFSET(ZelInParams, riid, 0);
ZEL_CHECK_OFFSET(ZelInParams, pCallback, 4);
ZEL_CHECK_OFFSET(ZelInParams, callType, 8);
ZEL_CHECK_OFFSET(ZelInParams, timeOut, 12);
ZEL_CHECK_OFFSET(ZelInParams, userDef, 16);
ZEL_CHECK_OFFSET(ZelInParams, reserved, 20);
ZEL_CHECK_OFFSET(ZelInParams, cid, 24);
ZEL_CHECK_LAYOUT(ZelEventParams, 24);
ZEL_CHECK_OFFSET(ZelEventParams, riid, 0);
ZEL_CHECK_OFFSET(ZelEventParams, pSink, 4);
ZEL_CHECK_OFFSET(ZelEventParams, subscriptionType, 8);
ZEL_CHECK_OFFSET(ZelEventParams, pollTime, 12);
ZEL_CHECK_OFFSET(ZelEventParams, userDef, 16);
ZEL_CHECK_OFFSET(ZelEventParams, containData, 20);
ZEL_CHECK_LAYOUT(ZelIOSignalSearchProperties, 32);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, bInvertedSearch, 4);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, type, 12);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, unit, 16);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, bus, 20);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, category, 24);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, blocked, 28);
ZEL_CHECK_LAYOUT(ZelIOUnitSearchProperties, 24);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, bInvertedSearch, 4);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, type, 12);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, bus, 16);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, disabled, 20);
ZEL_CHECK_LAYOUT(ZelIOBusSearchProperties, 20);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, bInvertedSearch, 4);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, type, 12);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, stopped, 16);
ZEL_CHECK_LAYOUT(ZelIOSignalObject, 32);
ZEL_CHECK_OFFSET(ZelIOSignalObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOSignalObject, type, 4);
ZEL_CHECK_OFFSET(ZelIOSignalObject, signalValue, 8);
// The two values occupy 8 to 56, the three fields after them end at 68, and the 8-byte alignment
// rounds the size up to 72.
ZEL_CHECK_LAYOUT(ZelIOSignalObjectEx, 72);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, name, 0);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, type, 4);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, logicalValue, 8);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, physicalValue, 32);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, logicalState, 56);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, unit, 60);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, accessLevel, 64);
ZEL_CHECK_LAYOUT(ZelIOUnitObject, 28);
ZEL_CHECK_OFFSET(ZelIOUnitObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOUnitObject, type, 4);
ZEL_CHECK_OFFSET(ZelIOUnitObject, bus, 8);
ZEL_CHECK_OFFSET(ZelIOUnitObject, address, 12);
ZEL_CHECK_OFFSET(ZelIOUnitObject, logicalState, 16);
ZEL_CHECK_OFFSET(ZelIOUnitObject, physicalState, 20);
ZEL_CHECK_OFFSET(ZelIOUnitObject, accessLevel, 24);
ZEL_CHECK_LAYOUT(ZelIOBusObject, 20);
ZEL_CHECK_OFFSET(ZelIOBusObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOBusObject, type, 4);
ZEL_CHECK_OFFSET(ZelIOBusObject, logicalState, 8);
ZEL_CHECK_OFFSET(ZelIOBusObject, physicalState, 12);
ZEL_CHECK_OFFSET(ZelIOBusObject, accessLevel, 16);
#endif

#if defined(_WIN64)
// The two pointers take 16 bytes and the five 32-bit fields end at 36, which is rounded up to 40
// so that riid stays aligned in an array.
ZEL_CHECK_LAYOUT(ZelInParams, 40);
ZEL_CHECK_OFFSET(ZelInParams, riid, 0);
ZEL_CHECK_OFFSET(ZelInParams, pCallback, 8);
ZEL_CHECK_OFFSET(ZelInParams, callType, 16);
ZEL_CHECK_OFFSET(ZelInParams, timeOut, 20);
ZEL_CHECK_OFFSET(ZelInParams, userDef, 24);
ZEL_CHECK_OFFSET(ZelInParams, reserved, 28);
ZEL_CHECK_OFFSET(ZelInParams, cid, 32);
// The VARIANT is 24 bytes here, so the record grows to 8 + 24 + 8 = 40. Its offset stays 8, as on
// 32-bit Windows, but the fields after it move.
ZEL_CHECK_LAYOUT(ZelOutParams, 40);
ZEL_CHECK_OFFSET(ZelOutParams, status, 0);
ZEL_CHECK_OFFSET(ZelOutParams, data, 8);
ZEL_CHECK_OFFSET(ZelOutParams, userDef, 32);
ZEL_CHECK_OFFSET(ZelOutParams, reserved, 36);
ZEL_CHECK_LAYOUT(ZelEventParams, 32);
ZEL_CHECK_OFFSET(ZelEventParams, riid, 0);
ZEL_CHECK_OFFSET(ZelEventParams, pSink, 8);
ZEL_CHECK_OFFSET(ZelEventParams, subscriptionType, 16);
ZEL_CHECK_OFFSET(ZelEventParams, pollTime, 20);
ZEL_CHECK_OFFSET(ZelEventParams, userDef, 24);
ZEL_CHECK_OFFSET(ZelEventParams, containData, 28);
ZEL_CHECK_LAYOUT(ZelEventData, 48);
ZEL_CHECK_OFFSET(ZelEventData, userDef, 0);
ZEL_CHECK_OFFSET(ZelEventData, data, 8);
ZEL_CHECK_OFFSET(ZelEventData, time, 32);
ZEL_CHECK_OFFSET(ZelEventData, status, 40);
ZEL_CHECK_OFFSET(ZelEventData, eventId, 44);
ZEL_CHECK_LAYOUT(ZelIOSignalSearchProperties, 56);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, bInvertedSearch, 4);
// After a 32-bit type field at 16, four bytes of padding bring the next BSTR to an 8-byte boundary
// at 24. Another four follow blocked, which ends at 52, and make the size 56.
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, type, 16);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, unit, 24);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, bus, 32);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, category, 40);
ZEL_CHECK_OFFSET(ZelIOSignalSearchProperties, blocked, 48);
ZEL_CHECK_LAYOUT(ZelIOUnitSearchProperties, 40);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, bInvertedSearch, 4);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, type, 16);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, bus, 24);
ZEL_CHECK_OFFSET(ZelIOUnitSearchProperties, disabled, 32);
ZEL_CHECK_LAYOUT(ZelIOBusSearchProperties, 32);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, method, 0);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, bInvertedSearch, 4);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, name, 8);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, type, 16);
ZEL_CHECK_OFFSET(ZelIOBusSearchProperties, stopped, 24);
ZEL_CHECK_LAYOUT(ZelIOSignalObject, 40);
ZEL_CHECK_OFFSET(ZelIOSignalObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOSignalObject, type, 8);
ZEL_CHECK_OFFSET(ZelIOSignalObject, signalValue, 16);
// Padding occurs three times: after type, after logicalState so that unit starts at 72, and at the
// end, where accessLevel stops at 84 and the size becomes 88.
ZEL_CHECK_LAYOUT(ZelIOSignalObjectEx, 88);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, name, 0);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, type, 8);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, logicalValue, 16);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, physicalValue, 40);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, logicalState, 64);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, unit, 72);
ZEL_CHECK_OFFSET(ZelIOSignalObjectEx, accessLevel, 80);
// Four strings of 8 bytes and three states of 4 end at 44, which is rounded up to 48. A field of 4
// bytes added at the end would fit into that padding and leave the size check passing, so it needs
// an offset check of its own.
ZEL_CHECK_LAYOUT(ZelIOUnitObject, 48);
ZEL_CHECK_OFFSET(ZelIOUnitObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOUnitObject, type, 8);
ZEL_CHECK_OFFSET(ZelIOUnitObject, bus, 16);
ZEL_CHECK_OFFSET(ZelIOUnitObject, address, 24);
ZEL_CHECK_OFFSET(ZelIOUnitObject, logicalState, 32);
ZEL_CHECK_OFFSET(ZelIOUnitObject, physicalState, 36);
ZEL_CHECK_OFFSET(ZelIOUnitObject, accessLevel, 40);
// Two strings and three states end at 16 + 12 = 28, rounded up to 32. On 32-bit Windows the same
// fields fill their 20 bytes without padding.
ZEL_CHECK_LAYOUT(ZelIOBusObject, 32);
ZEL_CHECK_OFFSET(ZelIOBusObject, name, 0);
ZEL_CHECK_OFFSET(ZelIOBusObject, type, 8);
ZEL_CHECK_OFFSET(ZelIOBusObject, logicalState, 16);
ZEL_CHECK_OFFSET(ZelIOBusObject, physicalState, 20);
ZEL_CHECK_OFFSET(ZelIOBusObject, accessLevel, 24);
#endif

#undef ZEL_CHECK_LAYOUT
#undef ZEL_CHECK_OFFSET
