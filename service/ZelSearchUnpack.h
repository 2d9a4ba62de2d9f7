// The part of every Unpack operation that does not depend on the record kind: the argument
// checks, the answer header, the record array, the hand-over to a new enumerator without a copy,
// and the write-back of the retrieval figures.
#pragma once

#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"

namespace zel {

// The figures of the answer header, as they are written back into ZelRetrievalParams.
struct AnswerHeader {
    LONG count;
    LONG all;
    ULONG mark;
    ULONG cursor;
};

// Where the records of an answer are and how many of them the caller asked to have decoded.
template <class Char>
struct AnswerRecords {
    AnswerHeader header;
    const Char* first;  // behind the first tab; null when no record is read
    const Char* end;
    LONG toRead;
};

// What becomes of a failed ZelEnum::Create.
enum class CreateFailure { Report, DebuggerDiagnostic };

// The reporting sites of one Unpack operation and the codes that differ between them.
struct UnpackSpec {
    Site pointer, notInit, nullVariant, nonBstr, header, noTab, alloc, records, create, initRange,
        query;
    HRESULT headerResult;         // E_FAIL, or E_INVALIDARG for the extended signal records
    CreateFailure createFailure;  // create is used only with CreateFailure::Report
    bool queryResultPassed;       // report QueryInterface's own result rather than E_UNEXPECTED
};

// Reads the header of an answer of length characters (Char: OLECHAR for the text of a VT_BSTR
// answer, char for an ASCII answer as it came). An empty text has no header: count 0, all 1, the
// caller's mark, cursor 0, and no records.
template <class Char>
HRESULT ReadAnswer(CZelObjectBase& object, const UnpackSpec& spec, const Char* text, size_t length,
                   const ZelRetrievalParams& retrieval, AnswerRecords<Char>& out) noexcept;

void WriteBack(const AnswerHeader& header, ZelRetrievalParams& retrieval) noexcept;

void WriteEnumeratorDiagnostic() noexcept;

// An Unpack operation behind its argument checks: the answer text of length characters into a
// new enumerator in *pp, with the retrieval figures written back. Char as for ReadAnswer.
template <class Record, class Char>
HRESULT UnpackText(CZelIOSystemImpl& object, const UnpackSpec& spec, const Char* text,
                   size_t length, ZelRetrievalParams* pRetPar,
                   typename RecordKind<Record>::Interface** pp) noexcept {
    using Kind = RecordKind<Record>;
    AnswerRecords<Char> answer{};
    HRESULT hr = ReadAnswer(object, spec, text, length, *pRetPar, answer);
    if (FAILED(hr)) return hr;

    const size_t n = RecordsToAllocate<Record>(
        answer.toRead, answer.first ? static_cast<size_t>(answer.end - answer.first) : 0);
    Record* records = AllocRecordArray<Record>(n);
    if (!records) return object.Report(E_OUTOFMEMORY, spec.alloc);
    hr = Kind::Decode(object, answer.first, answer.end, static_cast<LONG>(n), records);
    if (FAILED(hr)) {
        object.Append(spec.records);
        FreeRecordArray(records, n);
        return hr;
    }

    typename Kind::Enum* e = nullptr;
    hr = Kind::Enum::Create(&e);
    if (FAILED(hr)) {
        FreeRecordArray(records, n);
        if (spec.createFailure == CreateFailure::Report) return object.Report(hr, spec.create);
        WriteEnumeratorDiagnostic();
        return hr;
    }
    hr = e->InitRange(records, records + n, nullptr, EnumFlag_TakeOwnership);
    if (FAILED(hr)) {
        FreeRecordArray(records, n);
        delete e;
        return object.Report(hr, spec.initRange);
    }
    // From here on the enumerator owns the array and every string in it.
    hr = e->QueryInterface(Kind::kIid, reinterpret_cast<void**>(pp));
    if (FAILED(hr)) {
        *pp = nullptr;
        delete e;
        return object.Report(spec.queryResultPassed ? hr : E_UNEXPECTED, spec.query);
    }
    WriteBack(answer.header, *pRetPar);
    return S_OK;
}

// An Unpack operation of the interfaces: the VT_BSTR answer in *pData.
template <class Record>
HRESULT UnpackRecords(CZelIOSystemImpl& object, const UnpackSpec& spec, VARIANT* pData,
                      ZelRetrievalParams* pRetPar,
                      typename RecordKind<Record>::Interface** pp) noexcept {
    if (!pRetPar || !pp) return object.Report(E_POINTER, spec.pointer);
    *pp = nullptr;
    if (!object.IsInitialized()) return object.Report(E_ABORT, spec.notInit);
    if (!pData) return object.Report(E_INVALIDARG, spec.nullVariant);
    if (pData->vt != VT_BSTR) return object.Report(E_FAIL, spec.nonBstr);
    const BSTR text = pData->bstrVal;
    return UnpackText<Record>(object, spec, static_cast<const OLECHAR*>(text), SysStringLen(text),
                              pRetPar, pp);
}

}  // namespace zel
