#include "service/ZelSearchUnpack.h"

#include "search/ZelScan.h"

namespace zel {

namespace {
constexpr ScanPattern kHeaderPattern{"-noelts,all,mark,cc %d,%d,%lu,%lu"};
}

template <class Char>
HRESULT ReadAnswer(CZelObjectBase& object, const UnpackSpec& spec, const Char* text, size_t length,
                   const ZelRetrievalParams& retrieval, AnswerRecords<Char>& out) noexcept {
    out = {{0, 1, retrieval.mark, 0}, nullptr, nullptr, 0};
    if (length == 0) return S_OK;
    const Char* end = text + length;
    int count = 0, all = 0;
    ULONG mark = 0, cursor = 0;
    if (kHeaderPattern(text, end, &count, &all, &mark, &cursor) < 4)
        return object.Report(spec.headerResult, spec.header);
    out.header = {count, all, mark, cursor};
    if (count <= 0) return S_OK;
    const Char* tab = text;
    while (tab != end && *tab != '\t') ++tab;
    if (tab == end) return object.Report(E_FAIL, spec.noTab);
    out.first = tab + 1;
    out.end = end;
    // RetrieveNoElts asks for the count only: no record is read or validated.
    if (retrieval.noOfElts != RetrieveNoElts) out.toRead = count;
    return S_OK;
}

template HRESULT ReadAnswer(CZelObjectBase&, const UnpackSpec&, const OLECHAR*, size_t,
                            const ZelRetrievalParams&, AnswerRecords<OLECHAR>&) noexcept;
template HRESULT ReadAnswer(CZelObjectBase&, const UnpackSpec&, const char*, size_t,
                            const ZelRetrievalParams&, AnswerRecords<char>&) noexcept;

void WriteBack(const AnswerHeader& header, ZelRetrievalParams& retrieval) noexcept {
    retrieval.mark = header.mark;
    retrieval.noOfElts = header.count;
    retrieval.bLast = header.all;
    retrieval.cursor[0] = header.cursor;
}

void WriteEnumeratorDiagnostic() noexcept {
    for (const OLECHAR* piece : kEnumeratorDiagnostic) OutputDebugStringW(piece);
}

}  // namespace zel
