// The record decoders behind the Unpack operations: each reads count records of its kind from the
// answer text into a zeroed array, in place, and reports its failures through the object it is
// given. Records filled before a failure stay in the array; the caller frees it with
// FreeRecordArray.
#pragma once

#include "enum/ZelEnum.h"
#include "enum/ZelRecordArray.h"
#include "service/ZelObjectBase.h"
#include "service/types/ZelIOSystem.h"

#include <cstddef>

// The type word table: whole word, case-sensitive; any other word is ZelIOSignalType_NotDefined.
ZelIOSignalType SignalTypeFromWord(const OLECHAR* word, const OLECHAR* end) noexcept;

// Records start at text; end is one past the answer's last character.
HRESULT createObjectArray(CZelObjectBase& object, const OLECHAR* text, const OLECHAR* end,
                          LONG count, ZelIOSignalObject* records) noexcept;
HRESULT createSignalArrayEx(CZelObjectBase& object, const OLECHAR* text, const OLECHAR* end,
                            LONG count, ZelIOSignalObjectEx* records) noexcept;
HRESULT createObjectArray(CZelObjectBase& object, const OLECHAR* text, const OLECHAR* end,
                          LONG count, ZelIOUnitObject* records) noexcept;
HRESULT createObjectArray(CZelObjectBase& object, const OLECHAR* text, const OLECHAR* end,
                          LONG count, ZelIOBusObject* records) noexcept;

namespace zel {

// What each record kind brings to the shared decode: its decoder, enumerator, copy policy and the
// fewest characters one record of it can take (every text field, number and separator the
// pattern insists on, no white space).
template <class Record>
struct RecordKind;

template <>
struct RecordKind<ZelIOSignalObject> {
    using Enum = ZelSignalEnum;
    using Interface = IEnumZelIOSignal;
    using Policy = _ZelCopyZelIOSignalObject;
    static HRESULT Decode(CZelObjectBase& o, const OLECHAR* text, const OLECHAR* end, LONG count,
                          ZelIOSignalObject* records) noexcept {
        return createObjectArray(o, text, end, count, records);
    }
    static constexpr const IID& kIid = IID_IEnumZelIOSignal;
    // ";;0;0;0;0": empty name and type word, four one-digit numbers.
    static constexpr size_t kMinChars = 9;
};

template <>
struct RecordKind<ZelIOSignalObjectEx> {
    using Enum = ZelSignalExEnum;
    using Interface = IEnumZelIOSignalEx;
    using Policy = _ZelCopyZelIOSignalObjectEx;
    static HRESULT Decode(CZelObjectBase& o, const OLECHAR* text, const OLECHAR* end, LONG count,
                          ZelIOSignalObjectEx* records) noexcept {
        return createSignalArrayEx(o, text, end, count, records);
    }
    static constexpr const IID& kIid = IID_IEnumZelIOSignalEx;
    // ";;b;0;0;0;0;0;0;0;;0": the empty-unit form with one-character fields.
    static constexpr size_t kMinChars = 20;
};

template <>
struct RecordKind<ZelIOUnitObject> {
    using Enum = ZelUnitEnum;
    using Interface = IEnumZelIOUnit;
    using Policy = _ZelCopyZelIOUnitObject;
    static HRESULT Decode(CZelObjectBase& o, const OLECHAR* text, const OLECHAR* end, LONG count,
                          ZelIOUnitObject* records) noexcept {
        return createObjectArray(o, text, end, count, records);
    }
    static constexpr const IID& kIid = IID_IEnumZelIOUnit;
    // "n;t;b;a;0;0;0"
    static constexpr size_t kMinChars = 13;
};

template <>
struct RecordKind<ZelIOBusObject> {
    using Enum = ZelBusEnum;
    using Interface = IEnumZelIOBus;
    using Policy = _ZelCopyZelIOBusObject;
    static HRESULT Decode(CZelObjectBase& o, const OLECHAR* text, const OLECHAR* end, LONG count,
                          ZelIOBusObject* records) noexcept {
        return createObjectArray(o, text, end, count, records);
    }
    static constexpr const IID& kIid = IID_IEnumZelIOBus;
    // "n;t;0;0;0"
    static constexpr size_t kMinChars = 9;
};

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
