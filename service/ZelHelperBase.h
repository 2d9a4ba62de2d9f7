// Brings the error text to the service's interfaces: one GetErrorText serves its own slot,
// IZelHelperBase::GetLastErrorInfo and IZelBase::GetErrorText.
#pragma once

#include "errors/ZelObjectBase.h"
#include "service/types/ZelIOSystem.h"

class CZelHelperBase : public CZelObjectBase, public IZelHelperBase, public IZelBase {
  public:
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* out) override;
    HRESULT STDMETHODCALLTYPE GetLastErrorInfo(BSTR* pErrorText) override;
    HRESULT STDMETHODCALLTYPE SetLastErrorInfo(VARIANT* pData) override;
};
