// Search results as automation objects: a collection over every page of a search, its
// IEnumVARIANT enumerator, and one object per record. The records stay in the page enumerators'
// own arrays; collections, enumerators and record objects share them and copy nothing until a
// property is read.
#pragma once

#include "automation/ZelAutomation.h"
#include "platform/ZelHolders.h"
#include "service/types/ZelIOSystem.h"

#include <memory>
#include <vector>

namespace zel::automation {

// The records of one search, page by page. Filled by one request, then read-only: any thread
// may read it.
template <class Record>
class ResultSet {
  public:
    // Takes the records of a page enumerator (through IZelEnumInternal) and keeps it alive.
    HRESULT AddPage(IUnknown* page) noexcept;
    std::size_t size() const noexcept { return records_.size(); }
    const Record& operator[](std::size_t i) const noexcept { return *records_[i]; }

  private:
    std::vector<ComPtr<IUnknown>> pages_;
    std::vector<const Record*> records_;
};

template <class Record>
using SharedResult = std::shared_ptr<const ResultSet<Record>>;

// A collection over the result (ZelIOSignalObject, ZelIOSignalObjectEx, ZelIOUnitObject or
// ZelIOBusObject records).
template <class Record>
HRESULT NewCollection(SharedResult<Record> result, IZelAutoCollection** out) noexcept;

// A record object over a copy of record.
HRESULT NewSignalRecord(const ZelIOSignalObjectEx& record, IZelAutoSignalEx** out) noexcept;
// A watch's delivery over copies of count records.
HRESULT NewWatchBatch(const ZelIOSignalObjectEx* records, std::size_t count, ULONG cookie,
                      bool full, ULONGLONG coalesced, IZelAutoWatchBatch** out) noexcept;

}  // namespace zel::automation
