// CSmartStruct: a ZelOutParams that is zeroed when made and cleared on every way out.
#pragma once

#include "service/types/ZelIOSystem.h"

#include <cstring>

class CSmartStruct : public ZelOutParams {
public:
    CSmartStruct() noexcept { std::memset(static_cast<ZelOutParams*>(this), 0, sizeof(ZelOutParams)); }
    ~CSmartStruct() { Clear(); }
    CSmartStruct(const CSmartStruct&) = delete;
    CSmartStruct& operator=(const CSmartStruct&) = delete;

    void Clear() noexcept {
        VariantClear(&data);
        status = 0;
        userDef = 0;
        reserved = 0;
    }
};
