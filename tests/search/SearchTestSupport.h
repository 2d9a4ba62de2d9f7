// Helpers of the search tests: filters that own their strings, answers as variants, the records
// of an enumerator read in place, and the error text of a single report.
#pragma once

#include "search/ZelRecordDecoders.h"
#include "tests/support/ServiceFixture.h"

#include <memory>
#include <string>
#include <vector>

namespace zeltest {

// A search filter whose strings live as long as it or a copy of it does (null where no text
// was given).
template <class Props>
struct Filter {
    Props props{};
    std::vector<std::shared_ptr<OLECHAR>> strings;

    Filter& Set(BSTR Props::*field, const char* text) {
        strings.emplace_back(Bstr(text).release(), SysFreeString);
        props.*field = strings.back().get();
        return *this;
    }
    Filter& Method(ULONG m) {
        props.method = m;
        return *this;
    }
    Filter& Invert(LONG i) {
        props.bInvertedSearch = i;
        return *this;
    }
    operator const Props&() const { return props; }
};
using SignalFilter = Filter<ZelIOSignalSearchProperties>;
using UnitFilter = Filter<ZelIOUnitSearchProperties>;
using BusFilter = Filter<ZelIOBusSearchProperties>;

inline zel::Variant Answer(const std::string& text) {
    return zel::Variant::FromBstr(Bstr(text.c_str()).release());
}

inline ZelRetrievalParams Retrieval(ULONG mark = 0, LONG noOfElts = RetrieveOptimal) {
    ZelRetrievalParams r{};
    r.mark = mark;
    r.noOfElts = noOfElts;
    return r;
}

// A retrieval record no decoder would write, to show that a failure leaves it alone.
inline ZelRetrievalParams Poisoned() {
    ZelRetrievalParams r{};
    r.mark = 77;
    for (ULONG& c : r.cursor) c = 0xDEADBEEF;
    r.noOfElts = RetrieveOptimal;
    r.bLast = 55;
    return r;
}

inline bool Same(const ZelRetrievalParams& a, const ZelRetrievalParams& b) {
    return a.mark == b.mark && a.noOfElts == b.noOfElts && a.bLast == b.bLast &&
           a.cursor[0] == b.cursor[0] && a.cursor[1] == b.cursor[1] && a.cursor[2] == b.cursor[2] &&
           a.cursor[3] == b.cursor[3];
}

// The records an enumerator holds, in place (its IZelEnumInternal view).
template <class Record>
std::vector<Record> Held(IUnknown* e) {
    std::vector<Record> out;
    auto internal = Query<IZelEnumInternal>(e, IID_IZelEnumInternal);
    if (!internal) {
        ADD_FAILURE() << "no IZelEnumInternal";
        return out;
    }
    ULONG count = 0;
    void* first = nullptr;
    internal->GetElements(&count, &first);
    const Record* r = static_cast<const Record*>(first);
    out.assign(r, r + count);
    return out;
}

// The text a single ReportError at line leaves.
inline std::string Reported(const std::string& message, int line) {
    return message + ":ZelIOSystemImpl[" + std::to_string(line) + "]; ";
}
inline std::string Entry(int line) {
    return "ZelIOSystemImpl[" + std::to_string(line) + "]; ";
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace zeltest
