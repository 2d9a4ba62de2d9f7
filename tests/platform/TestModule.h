// A small in-process module for the platform tests: one class whose objects report on the module
// that made them, so a test sees whether the runtime loaded, kept or unloaded it.
#pragma once

#include "platform/ZelPlatform.h"

inline constexpr CLSID CLSID_ZelPlatformTestClass = {
    0x5A3E1C07, 0x2B4D, 0x4F1A, {0x9C, 0x11, 0xD2, 0x7E, 0x40, 0x8B, 0x66, 0x02}};
inline constexpr IID IID_IZelModuleProbe = {
    0x5A3E1C07, 0x2B4D, 0x4F1A, {0x9C, 0x11, 0xD2, 0x7E, 0x40, 0x8B, 0x66, 0x03}};

struct IZelModuleProbe : IUnknown {
    // Objects of the class made since the module was loaded: restarts at 1 after a reload.
    virtual LONG STDMETHODCALLTYPE CreatedSinceLoad() = 0;

  protected:
    ~IZelModuleProbe() = default;
};
