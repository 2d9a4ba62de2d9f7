// The registrar: runs a registry script against HKEY_CLASSES_ROOT, to register or to unregister.
//
// A script is text in the usual registry-script form:
//
//   HKCR
//   {
//       Sample.Thing.1 = s 'Thing Class'
//       {
//           CLSID = s '{...}'
//       }
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Thing Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Both'
//               }
//           }
//       }
//   }
//
// A root is HKCR or HKEY_CLASSES_ROOT, followed by a block. In a block, a key is its name, an
// optional default value (= s 'text' or = d number) and an optional block of subkeys; `val name =
// ...` sets a named value instead. `{` and `}` stand alone between blanks; names and values may be
// quoted with ' ('' is a quote inside), and %NAME% is replaced from the replacement list (%% is a
// single %). Keywords are matched without regard to case.
//
// Registration creates every key and sets its values; a ForceRemove key is deleted with all its
// subkeys first, a Delete key is deleted and not created. Unregistration deletes every key that
// is neither NoRemove nor Delete, deepest first; a ForceRemove key goes with everything under it,
// another key only when no subkey is left in it, so keys that others added beneath stay. Named
// values of NoRemove keys are deleted. A key that is already missing counts as removed.
//
// The whole script is read before the registry is touched: a malformed script changes nothing
// and gives E_FAIL. A registry failure stops the run and is returned (HRESULT_FROM_WIN32).
#pragma once

#include "platform/ZelPlatform.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

using OleString = std::basic_string<OLECHAR>;

enum class RegistryMode { Register, Unregister };

struct Replacement {
    const OLECHAR* name;  // without the percent signs: OLESTR("MODULE")
    const OLECHAR* value;
};

// script holds ASCII text (the bytes of a REGISTRY resource).
HRESULT RunRegistryScript(std::string_view script, RegistryMode mode,
                          const Replacement* replacements, std::size_t replacementCount) noexcept;

// An open registry key, closed on destruction.
class RegKey {
  public:
    RegKey() noexcept = default;
    ~RegKey() { reset(); }
    RegKey(RegKey&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    RegKey& operator=(RegKey&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    HKEY get() const noexcept { return h_; }
    HKEY* put() noexcept {
        reset();
        return &h_;
    }
    void reset() noexcept {
        if (h_) RegCloseKey(h_);
        h_ = nullptr;
    }

    // Creates (or opens) parent\name for reading and writing.
    LSTATUS Create(HKEY parent, const OLECHAR* name) noexcept;
    // Sets a REG_SZ value; a null name is the default value.
    LSTATUS SetString(const OLECHAR* name, const OLECHAR* text) noexcept;

  private:
    HKEY h_ = nullptr;
};

#ifdef _WIN32

// While one lives, HKEY_CLASSES_ROOT in this process is the user's own classes key
// (HKCU\Software\Classes): whatever registers through it, scripts and the platform's type library
// registration alike, registers for this user only and needs no administrator rights. The
// override is process-wide, so this is for registration programs (regsvr32 /n /i:user).
class PerUserClasses {
  public:
    PerUserClasses() noexcept;
    ~PerUserClasses();
    PerUserClasses(const PerUserClasses&) = delete;
    PerUserClasses& operator=(const PerUserClasses&) = delete;

    // Whether the override is in place.
    HRESULT status() const noexcept { return status_; }

  private:
    RegKey classes_;
    HRESULT status_;
};

// Removes the registration of the type library at path (a module's path: its TYPELIB resource 1);
// S_OK when the module has none or it is not registered, a failure when its entry stays.
HRESULT UnregisterModuleTypeLib(const OLECHAR* path) noexcept;

#endif

}  // namespace zel
