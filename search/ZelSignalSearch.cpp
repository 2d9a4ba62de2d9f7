// Signal searches: placeholders until the search operations land.
#include "service/ZelIOSystemImpl.h"

HRESULT CZelIOSystemImpl::SearchSignals(ZelInParams*, ZelIOSignalSearchProperties, ZelRetrievalParams*,
                                        IEnumZelIOSignal**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::UnpackSearchSignals(VARIANT*, ZelRetrievalParams*, IEnumZelIOSignal**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::SearchSignalsEx(ZelInParams*, ZelIOSignalSearchProperties, ZelRetrievalParams*,
                                          IEnumZelIOSignalEx**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::UnpackSearchSignalsEx(VARIANT*, ZelRetrievalParams*, IEnumZelIOSignalEx**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::SearchSignals2(ZelInParams*, ZelIOSignalSearchProperties,
                                         ZelIOSignalSearchProperties, ZelRetrievalParams*,
                                         IEnumZelIOSignal**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::SearchSignalsEx2(ZelInParams*, ZelIOSignalSearchProperties,
                                           ZelIOSignalSearchProperties, ZelRetrievalParams*,
                                           IEnumZelIOSignalEx**) {
    return E_NOTIMPL;
}
