#include "search/ZelRecordDecoders.h"

#include "search/ZelDecodeSites.h"
#include "search/ZelScan.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace {

using Site = zel::DecodeSite;

// Text fields of the patterns hold up to 99 characters.
constexpr size_t kFieldChars = 100;
using Field = OLECHAR[kFieldChars];

template <class Char>
const Char* Find(const Char* p, const Char* end, char c) noexcept {
    return zel::scanchars::FindSeparator<false>(p, end, c);
}

// A record's string of length characters from first: UTF-16 as it is, a byte widened.
BSTR MakeString(const OLECHAR* first, UINT length) noexcept {
    return SysAllocStringLen(first, length);
}
BSTR MakeString(const char* first, UINT length) noexcept {
    BSTR s = SysAllocStringLen(nullptr, length);
    if (s)
        for (UINT i = 0; i < length; ++i) s[i] = static_cast<unsigned char>(first[i]);
    return s;
}

UINT FieldLength(const Field& f) noexcept {
    UINT n = 0;
    while (f[n]) ++n;
    return n;
}

bool IsAnalog(ZelIOSignalType type) noexcept {
    return type == ZelIOSignalType_AI || type == ZelIOSignalType_AO;
}

ZelIOSignalValueQuality QualityFromNumber(unsigned short q) noexcept {
    return q == 1   ? IOSignalValueQuality_Good
           : q == 2 ? IOSignalValueQuality_Bad
                    : IOSignalValueQuality_Unknown;
}

ZelIOSignalLogicalState StateFromChar(OLECHAR c) noexcept {
    return c == OLESTR('b')   ? IOSignalLogicalState_Blocked
           : c == OLESTR('u') ? IOSignalLogicalState_Unblocked
                              : IOSignalLogicalState_Unknown;
}

// Members 1 to last of a state enumeration; every other number, 0 included, is its Unknown (0).
template <class State>
State StateFromNumber(int n, int last) noexcept {
    return static_cast<State>(n >= 1 && n <= last ? n : 0);
}

ZelIOAccessLevels AccessFromNumber(ULONG n) noexcept {
    return static_cast<ZelIOAccessLevels>(n & 0x1F);
}

// The seconds and milliseconds of a value, in 64 bits: milliseconds of 1000 or more are added as
// they are.
ULONGLONG Milliseconds(ULONG seconds, ULONG ms) noexcept {
    return static_cast<ULONGLONG>(seconds) * 1000u + ms;
}

// What a digital or an analog value scan yields, before it goes into a ZelIOSignalValue.
struct ScannedValue {
    ULONG seconds = 0;
    ULONG ms = 0;
    ULONG digital = 0;
    float analog = 0;

    // Field by field into the zeroed record: a whole value built on the stack and copied costs a
    // stalled load of its many small stores, on every record.
    void StoreInto(ZelIOSignalValue& v, bool analogKind,
                   ZelIOSignalValueQuality quality) const noexcept {
        v.time = Milliseconds(seconds, ms);
        v.bIsDigital = analogKind ? 0 : 1;
        if (analogKind)
            v.value.analog = analog;
        else
            v.value.digital = digital;
        v.quality = quality;
    }
};

template <class Char>
ZelIOSignalType TypeFromWord(const Char* word, const Char* end) noexcept {
    // "IOSig" and two letters; the table is in the order the words are compared.
    static constexpr struct {
        OLECHAR letters[2];
        ZelIOSignalType type;
    } kWords[] = {{{'D', 'I'}, ZelIOSignalType_DI}, {{'D', 'O'}, ZelIOSignalType_DO},
                  {{'G', 'I'}, ZelIOSignalType_GI}, {{'G', 'O'}, ZelIOSignalType_GO},
                  {{'A', 'I'}, ZelIOSignalType_AI}, {{'A', 'O'}, ZelIOSignalType_AO}};
    static constexpr Char kStem[] = {'I', 'O', 'S', 'i', 'g'};
    // One compare of the stem's bytes, not a loop: this runs on every signal record.
    if (end - word != 7 || std::memcmp(word, kStem, sizeof kStem) != 0)
        return ZelIOSignalType_NotDefined;
    for (const auto& w : kWords)
        if (word[5] == static_cast<Char>(w.letters[0]) &&
            word[6] == static_cast<Char>(w.letters[1]))
            return w.type;
    return ZelIOSignalType_NotDefined;
}

// The name and type word that open every signal record, each ended by ";". On success text is
// the first character after the type word's ";".
struct SignalHead {
    Site noNameEnd;
    Site nameAlloc;
    Site noTypeEnd;
};

template <class Record, class Char>
HRESULT ReadSignalHead(CZelObjectBase& object, const SignalHead& sites, const Char*& text,
                       const Char* end, Record& record) noexcept {
    const Char* nameEnd = Find(text, end, ';');
    if (nameEnd == end) return object.Report(E_FAIL, sites.noNameEnd);
    record.name = MakeString(text, static_cast<UINT>(nameEnd - text));
    if (!record.name) return object.Report(E_OUTOFMEMORY, sites.nameAlloc);
    const Char* typeEnd = Find(nameEnd + 1, end, ';');
    if (typeEnd == end) return object.Report(E_FAIL, sites.noTypeEnd);
    record.type = TypeFromWord(nameEnd + 1, typeEnd);
    text = typeEnd + 1;
    return S_OK;
}

// clang-format off
constexpr zel::ScanPattern kPlainDigital{"%lx;%lx;%lu;%hu\t%n"};
constexpr zel::ScanPattern kPlainAnalog {"%lx;%lx;%f;%hu\t%n"};
// An extended record is "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%99[^;];%lu\t%n" (%f for the values of
// analog signals) or, with an empty unit, the same with ";;%lu\t%n" behind the values. The two
// share their head; the character behind it picks the tail (";": the empty unit), which gives
// what trying the unit form and then the other gives: a unit field cannot start with ";", and
// the empty-unit form fails at once on anything else.
constexpr zel::ScanPattern kExDigitalHead{"%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%n"};
constexpr zel::ScanPattern kExAnalogHead {"%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%n"};
constexpr zel::ScanPattern kExUnitTail   {"%99[^;];%lu\t%n"};
constexpr zel::ScanPattern kExNoUnitTail {";%lu\t%n"};
// clang-format on

constexpr SignalHead kPlainHead{Site::SignalNoNameEnd, Site::SignalNameAlloc,
                                Site::SignalNoTypeEnd};
constexpr SignalHead kExHead{Site::SignalExNoNameEnd, Site::SignalExNameAlloc,
                             Site::SignalExNoTypeEnd};

// The unit and bus records: all text fields first, then logical state, physical state and access
// level, read by one scan from the record's first character.
template <class Record>
struct ObjectGrammar;

template <>
struct ObjectGrammar<ZelIOUnitObject> {
    static constexpr zel::ScanPattern kPattern{"%99[^;];%99[^;];%99[^;];%99[^;];%d;%d;%u\t%n"};
    static constexpr BSTR ZelIOUnitObject::*kStrings[] = {
        &ZelIOUnitObject::name, &ZelIOUnitObject::type, &ZelIOUnitObject::bus,
        &ZelIOUnitObject::address};
    static constexpr Site kStringAlloc[] = {Site::UnitNameAlloc, Site::UnitTypeAlloc,
                                            Site::UnitBusAlloc, Site::UnitAddressAlloc};
    static constexpr Site kNoSeparator = Site::UnitNoSeparator;
    static constexpr Site kFields = Site::UnitFields;
    static void SetStates(ZelIOUnitObject& r, int logical, int physical) noexcept {
        r.logicalState =
            StateFromNumber<ZelIOUnitLogicalState>(logical, IOUnitLogicalState_Enabled);
        r.physicalState =
            StateFromNumber<ZelIOUnitPhysicalState>(physical, IOUnitPhysicalState_Init);
    }
};

template <>
struct ObjectGrammar<ZelIOBusObject> {
    static constexpr zel::ScanPattern kPattern{"%99[^;];%99[^;];%d;%d;%u\t%n"};
    static constexpr BSTR ZelIOBusObject::*kStrings[] = {&ZelIOBusObject::name,
                                                         &ZelIOBusObject::type};
    static constexpr Site kStringAlloc[] = {Site::BusNameAlloc, Site::BusTypeAlloc};
    static constexpr Site kNoSeparator = Site::BusNoSeparator;
    static constexpr Site kFields = Site::BusFields;
    static void SetStates(ZelIOBusObject& r, int logical, int physical) noexcept {
        r.logicalState = StateFromNumber<ZelIOBusLogicalState>(logical, IOBusLogicalState_Started);
        r.physicalState = StateFromNumber<ZelIOBusPhysicalState>(physical, IOBusPhysicalState_Init);
    }
};

template <class Record, class Char>
HRESULT DecodeObjects(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                      Record* records) noexcept {
    using Grammar = ObjectGrammar<Record>;
    constexpr size_t kTexts = std::size(Grammar::kStrings);
    constexpr int kConversions = static_cast<int>(kTexts) + 3;
    Field fields[kTexts];
    for (LONG i = 0; i < count; ++i) {
        Record& r = records[i];
        const Char* first[kTexts];
        UINT length[kTexts];
        bool fromFields = false;  // the pattern's copies rather than the text
        int logical = 0, physical = 0;
        unsigned access = 0;
        // The usual record in one pass; any other form is read again by the pattern.
        zel::UsualFields f(text, end);
        for (size_t t = 0; t < kTexts; ++t) f.Text(first[t], length[t], ';', kFieldChars - 1);
        f.Decimal(logical, ';').Decimal(physical, ';').DecimalThenSpace(access);
        if (f.Failed()) {
            if (Find(text, end, ';') == end) return object.Report(E_FAIL, Grammar::kNoSeparator);
            int used = -1;
            const int got = [&]<size_t... I>(std::index_sequence<I...>) {
                return Grammar::kPattern(text, end, fields[I]..., &logical, &physical, &access,
                                         &used);
            }
            (std::make_index_sequence<kTexts>{});
            if (got < kConversions || used < 0) return object.Report(E_FAIL, Grammar::kFields);
            fromFields = true;
            text += used;
        } else {
            text = f.Position();
        }
        for (size_t t = 0; t < kTexts; ++t) {
            r.*Grammar::kStrings[t] = fromFields ? MakeString(fields[t], FieldLength(fields[t]))
                                                 : MakeString(first[t], length[t]);
            if (!(r.*Grammar::kStrings[t]))
                return object.Report(E_OUTOFMEMORY, Grammar::kStringAlloc[t]);
        }
        Grammar::SetStates(r, logical, physical);
        r.accessLevel = AccessFromNumber(access);
    }
    return S_OK;
}

template <class Char>
HRESULT DecodePlainSignals(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                           ZelIOSignalObject* records) noexcept {
    for (LONG i = 0; i < count; ++i) {
        ZelIOSignalObject& r = records[i];
        HRESULT hr = ReadSignalHead(object, kPlainHead, text, end, r);
        if (FAILED(hr)) return hr;
        const bool analog = IsAnalog(r.type);
        ScannedValue v;
        unsigned short quality = 0;
        // The usual record in one pass; any other form is read again by the pattern.
        zel::UsualFields f(text, end);
        f.Hex(v.seconds, ';').Hex(v.ms, ';');
        (analog ? f.Float(v.analog, ';') : f.Decimal(v.digital, ';')).DecimalThenSpace(quality);
        if (f.Failed()) {
            int used = -1;
            const int got =
                analog ? kPlainAnalog(text, end, &v.seconds, &v.ms, &v.analog, &quality, &used)
                       : kPlainDigital(text, end, &v.seconds, &v.ms, &v.digital, &quality, &used);
            if (got < 4 || used < 0)
                return object.Report(E_FAIL,
                                     analog ? Site::SignalAnalogValues : Site::SignalDigitalValues);
            text += used;
        } else {
            text = f.Position();
        }
        v.StoreInto(r.signalValue, analog, QualityFromNumber(quality));
    }
    return S_OK;
}

template <class Char>
HRESULT DecodeExSignals(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                        ZelIOSignalObjectEx* records) noexcept {
    Field unit;
    for (LONG i = 0; i < count; ++i) {
        ZelIOSignalObjectEx& r = records[i];
        HRESULT hr = ReadSignalHead(object, kExHead, text, end, r);
        if (FAILED(hr)) return hr;
        const bool analog = IsAnalog(r.type);
        ScannedValue logical, physical;
        OLECHAR state = 0;
        unsigned short quality = 0;
        ULONG access = 0;
        const Char* unitText = nullptr;  // the unit in the text
        bool unitField = false;          // the unit in the pattern's copy
        UINT unitLength = 0;
        // The usual record in one pass; any other form is read again by the patterns.
        zel::UsualFields f(text, end);
        f.Char(state, ';').Decimal(quality, ';').Hex(logical.seconds, ';').Hex(logical.ms, ';');
        (analog ? f.Float(logical.analog, ';') : f.Decimal(logical.digital, ';'))
            .Hex(physical.seconds, ';')
            .Hex(physical.ms, ';');
        analog ? f.Float(physical.analog, ';') : f.Decimal(physical.digital, ';');
        (f.At(';') ? f.Expect(';') : f.Text(unitText, unitLength, ';', kFieldChars - 1))
            .DecimalThenSpace(access);
        if (f.Failed()) {
            int head = -1, tail = -1;
            bool read = (analog ? kExAnalogHead(text, end, &state, &quality, &logical.seconds,
                                                &logical.ms, &logical.analog, &physical.seconds,
                                                &physical.ms, &physical.analog, &head)
                                : kExDigitalHead(text, end, &state, &quality, &logical.seconds,
                                                 &logical.ms, &logical.digital, &physical.seconds,
                                                 &physical.ms, &physical.digital, &head)) >= 8 &&
                        head >= 0;
            if (read) {
                const Char* rest = text + head;
                if (rest != end && *rest == ';') {
                    read = kExNoUnitTail(rest, end, &access, &tail) >= 1 && tail >= 0;
                } else {
                    read = kExUnitTail(rest, end, unit, &access, &tail) >= 2 && tail >= 0;
                    unitField = read;
                }
            }
            if (!read)
                return object.Report(
                    E_FAIL, analog ? Site::SignalExAnalogValues : Site::SignalExDigitalValues);
            text += head + tail;
        } else {
            text = f.Position();
        }
        const ZelIOSignalValueQuality q = QualityFromNumber(quality);
        logical.StoreInto(r.logicalValue, analog, q);
        physical.StoreInto(r.physicalValue, analog, q);
        r.logicalState = StateFromChar(state);
        r.accessLevel = AccessFromNumber(access);
        if (unitText || unitField) {
            r.unit =
                unitField ? MakeString(unit, FieldLength(unit)) : MakeString(unitText, unitLength);
            if (!r.unit) return object.Report(E_OUTOFMEMORY, Site::SignalExUnitAlloc);
        }
    }
    return S_OK;
}

}  // namespace

ZelIOSignalType SignalTypeFromWord(const OLECHAR* word, const OLECHAR* end) noexcept {
    return TypeFromWord(word, end);
}

template <class Char>
HRESULT createObjectArray(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                          ZelIOSignalObject* records) noexcept {
    return DecodePlainSignals(object, text, end, count, records);
}

template <class Char>
HRESULT createSignalArrayEx(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                            ZelIOSignalObjectEx* records) noexcept {
    return DecodeExSignals(object, text, end, count, records);
}

template <class Char, class Record>
requires std::is_same_v<Record, ZelIOUnitObject> || std::is_same_v<Record, ZelIOBusObject> HRESULT
createObjectArray(CZelObjectBase& object, const Char* text, const Char* end, LONG count,
                  Record* records)
noexcept {
    return DecodeObjects(object, text, end, count, records);
}

// clang-format off
template HRESULT createObjectArray(CZelObjectBase&, const OLECHAR*, const OLECHAR*, LONG, ZelIOSignalObject*) noexcept;
template HRESULT createObjectArray(CZelObjectBase&, const char*, const char*, LONG, ZelIOSignalObject*) noexcept;
template HRESULT createSignalArrayEx(CZelObjectBase&, const OLECHAR*, const OLECHAR*, LONG, ZelIOSignalObjectEx*) noexcept;
template HRESULT createSignalArrayEx(CZelObjectBase&, const char*, const char*, LONG, ZelIOSignalObjectEx*) noexcept;
template HRESULT createObjectArray(CZelObjectBase&, const OLECHAR*, const OLECHAR*, LONG, ZelIOUnitObject*) noexcept;
template HRESULT createObjectArray(CZelObjectBase&, const char*, const char*, LONG, ZelIOUnitObject*) noexcept;
template HRESULT createObjectArray(CZelObjectBase&, const OLECHAR*, const OLECHAR*, LONG, ZelIOBusObject*) noexcept;
template HRESULT createObjectArray(CZelObjectBase&, const char*, const char*, LONG, ZelIOBusObject*) noexcept;
// clang-format on
