// Filter objects: one read/write property per field of a search filter. A property never set
// takes no part in the search: setting one sets its method bit.
#pragma once

#include "automation/ZelAutomation.h"
#include "com/ZelComObject.h"
#include "platform/ZelHolders.h"
#include "service/types/ZelSearchMethods.h"

#include <string>

namespace zel::automation {

// {5B1C4E0A-2F7D-4C1B-9E36-0D2A8F6B7C15}: how the root reads a filter object of ours.
inline constexpr IID IID_IZelAutoFilterInternal = {
    0x5B1C4E0A, 0x2F7D, 0x4C1B, {0x9E, 0x36, 0x0D, 0x2A, 0x8F, 0x6B, 0x7C, 0x15}};
struct IZelAutoFilterInternal : IUnknown {
    // The filter's record when it is a filter of the kind named by the filter interface's
    // identifier, else null. Valid while the filter lives and is left unchanged.
    virtual const void* STDMETHODCALLTYPE Properties(REFIID kind) = 0;
};

// A filter record whose strings it owns: what a request keeps of the caller's filter.
template <class Props>
class FilterCopy {
  public:
    FilterCopy() noexcept = default;
    FilterCopy(const FilterCopy&) = delete;
    FilterCopy& operator=(const FilterCopy&) = delete;

    // Copies props and its strings; false when memory is short.
    bool Assign(const Props& props) noexcept;
    // A name pattern alone.
    bool AssignName(const OLECHAR* pattern) noexcept;
    const Props& get() const noexcept { return props_; }

  private:
    Props props_{};
    Bstr strings_[4];
};

// Makes the three kinds of filter object.
HRESULT NewSignalFilter(IZelAutoSignalFilter** out) noexcept;
HRESULT NewUnitFilter(IZelAutoUnitFilter** out) noexcept;
HRESULT NewBusFilter(IZelAutoBusFilter** out) noexcept;

// Reads a filter argument of kind (the identifier of the filter interface; what names it in
// messages): left out or Nothing gives the empty filter, a string a name pattern, a filter
// object of the kind its record. Anything else is DISP_E_TYPEMISMATCH with *why saying so.
template <class Props>
HRESULT ReadFilter(const VARIANT& arg, const OLECHAR* argName, FilterCopy<Props>* out,
                   std::basic_string<OLECHAR>* why) noexcept;

}  // namespace zel::automation
