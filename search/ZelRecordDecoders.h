// The record decoders behind the Unpack operations: each reads count records of its kind from the
// answer text into a zeroed array, in place, and reports its failures through the object it is
// given. Records filled before a failure stay in the array; the caller frees it with
// FreeRecordArray.
#pragma once

#include "enum/ZelEnum.h"
#include "enum/ZelRecordArray.h"
#include "errors/ZelObjectBase.h"
#include "service/types/ZelIOSystem.h"

#include <cstddef>
#include <type_traits>

// The type word table: whole word, case-sensitive; any other word is ZelIOSignalType_NotDefined.
ZelIOSignalType SignalTypeFromWord(const OLECHAR* word, const OLECHAR* end) noexcept;

// Records start at text; end is one past the answer's last character. Char is OLECHAR (an answer
// in a BSTR) or char: an answer as the controller sent it, read one character a byte, which
// reads as its UTF-16 form does only when it is all ASCII.
template <class Char>
HRESULT createObjectArray(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                          ZelIOSignalObject* records) noexcept;
template <class Char>
HRESULT createSignalArrayEx(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                            ZelIOSignalObjectEx* records) noexcept;
// Units and buses.
template <class Char, class Record>
requires std::is_same_v<Record, ZelIOUnitObject> || std::is_same_v<Record, ZelIOBusObject> HRESULT
createObjectArray(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                  Record* records)
noexcept;

namespace zel {

// What each record kind brings to the shared decode: its decoder, enumerator, copy policy and the
// fewest characters one record of it can take (every text field, number and separator the
// pattern insists on, no white space).
template <class Record, class EnumT, class InterfaceT, const IID* piid, class PolicyT,
          size_t minChars>
struct RecordKindOf {
    using Enum = EnumT;
    using Interface = InterfaceT;
    using Policy = PolicyT;
    static constexpr const IID& kIid = *piid;
    static constexpr size_t kMinChars = minChars;
    template <class Char>
    static HRESULT Decode(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                          Record* records) noexcept {
        if constexpr (std::is_same_v<Record, ZelIOSignalObjectEx>)
            return createSignalArrayEx(object, text, end, count, records);
        else
            return createObjectArray(object, text, end, count, records);
    }
};

template <class Record>
struct RecordKind;

// clang-format off
// ";;0;0;0;0": empty name and type word, four one-digit numbers.
template <> struct RecordKind<ZelIOSignalObject> : RecordKindOf<ZelIOSignalObject, ZelSignalEnum,
    IEnumZelIOSignal, &IID_IEnumZelIOSignal, _ZelCopyZelIOSignalObject, 9> {};
// ";;b;0;0;0;0;0;0;0;;0": the empty-unit form with one-character fields.
template <> struct RecordKind<ZelIOSignalObjectEx> : RecordKindOf<ZelIOSignalObjectEx, ZelSignalExEnum,
    IEnumZelIOSignalEx, &IID_IEnumZelIOSignalEx, _ZelCopyZelIOSignalObjectEx, 20> {};
// "n;t;b;a;0;0;0"
template <> struct RecordKind<ZelIOUnitObject> : RecordKindOf<ZelIOUnitObject, ZelUnitEnum,
    IEnumZelIOUnit, &IID_IEnumZelIOUnit, _ZelCopyZelIOUnitObject, 13> {};
// "n;t;0;0;0"
template <> struct RecordKind<ZelIOBusObject> : RecordKindOf<ZelIOBusObject, ZelBusEnum,
    IEnumZelIOBus, &IID_IEnumZelIOBus, _ZelCopyZelIOBusObject, 9> {};
// clang-format on

// How many records to allocate for count announced ones in length characters of record text. A
// text cannot hold more than length / kMinChars records, so a larger count must fail while
// decoding the record after those; one more record of room is enough to reach that failure.
template <class Record>
constexpr size_t RecordsToAllocate(LONG count, size_t length) noexcept {
    if (count <= 0) return 0;
    const size_t most = length / RecordKind<Record>::kMinChars + 1;
    return static_cast<size_t>(count) < most ? static_cast<size_t>(count) : most;
}

}  // namespace zel

// Releases an array the decoder still owns: clears every record (its strings released, its bytes
// zeroed), then frees the array. Records never reached are zero, so clearing them is harmless.
template <class Record>
void FreeRecordArray(Record* records, size_t count) noexcept {
    if (!records) return;
    for (size_t i = 0; i < count; ++i) zel::RecordKind<Record>::Policy::clear(&records[i]);
    zel::FreeRecordArrayMemory(records);
}
