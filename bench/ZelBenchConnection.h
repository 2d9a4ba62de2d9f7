// The benchmarks that run the library in-process make its connection component available the
// way a registration would: the component's class object, registered for this process.
#pragma once

#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"

namespace zel::bench {

// Enters the multithreaded apartment and registers the connection factory's class object; false
// when it cannot. *cookie is the registration, for CoRevokeClassObject.
inline bool RegisterConnectionFactory(DWORD* cookie) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IClassFactory* factory = ClassFactory::Make(&CreateInstance<conn::CZelConnectionFactory>);
    return factory &&
           SUCCEEDED(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory,
                                           CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie));
}

}  // namespace zel::bench
