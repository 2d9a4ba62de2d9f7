#include "service/ZelSearchUnpack.h"

#include "search/ZelScan.h"

namespace zel {

namespace {
constexpr ScanPattern kHeaderPattern{"-noelts,all,mark,cc %d,%d,%lu,%lu"};
}

HRESULT ReadAnswer(CZelObjectBase& object, const UnpackSpec& spec, const VARIANT& data,
                   const ZelRetrievalParams& retrieval, AnswerRecords& out) noexcept {
    out = {{0, 1, retrieval.mark, 0}, nullptr, nullptr, 0};
    const BSTR text = data.bstrVal;
    const UINT length = SysStringLen(text);
    if (length == 0) return S_OK;
    const OLECHAR* end = text + length;
    int count = 0, all = 0;
    ULONG mark = 0, cursor = 0;
    if (kHeaderPattern(text, end, &count, &all, &mark, &cursor) < 4)
        return object.Report(spec.headerResult, spec.header);
    out.header = {count, all, mark, cursor};
    if (count <= 0) return S_OK;
    const OLECHAR* tab = text;
    while (tab != end && *tab != OLESTR('\t')) ++tab;
    if (tab == end) return object.Report(E_FAIL, spec.noTab);
    out.first = tab + 1;
    out.end = end;
    // RetrieveNoElts asks for the count only: no record is read or validated.
    if (retrieval.noOfElts != RetrieveNoElts) out.toRead = count;
    return S_OK;
}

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
