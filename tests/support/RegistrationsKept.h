// The registrations of our modules as they were when a RegistrationsKept was made, put back when
// it goes. The Windows lanes' test programs share one Wine prefix, and a program that registers or
// unregisters a module (regsvr32, the runtime, a class's scripts) would otherwise hand its changes
// to whichever program runs next: every such program holds one from before main to after it.
//
// Kept: the ProgIDs beginning with a module's name (those made meanwhile are removed), and the
// class and type library keys of our identifiers, under the machine's and the user's classes, in
// the 64- and 32-bit views.
#pragma once

#include "platform/ZelPlatform.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

class RegistrationsKept {
  public:
    RegistrationsKept();
    ~RegistrationsKept();
    RegistrationsKept(const RegistrationsKept&) = delete;
    RegistrationsKept& operator=(const RegistrationsKept&) = delete;

    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    struct Tree {
        std::vector<Value> values;
        std::vector<std::pair<std::wstring, Tree>> keys;
    };

  private:
    struct Kept {
        HKEY hive;
        REGSAM view;
        std::wstring parent;  // below the hive's classes key; empty for the classes key itself
        std::wstring name;
        std::optional<Tree> tree;  // none: the key was not there
    };
    void Keep(HKEY hive, REGSAM view, const std::wstring& parent, const std::wstring& name);
    bool IsKept(HKEY hive, REGSAM view, const std::wstring& progId) const;

    std::vector<Kept> kept_;
};

}  // namespace zeltest
