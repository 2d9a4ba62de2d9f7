// Unit and bus searches: placeholders until the search operations land.
#include "service/ZelIOSystemImpl.h"

HRESULT CZelIOSystemImpl::SearchUnits(ZelInParams*, ZelIOUnitSearchProperties, ZelRetrievalParams*,
                                      IEnumZelIOUnit**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::UnpackSearchUnits(VARIANT*, ZelRetrievalParams*, IEnumZelIOUnit**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::SearchBuses(ZelInParams*, ZelIOBusSearchProperties, ZelRetrievalParams*,
                                      IEnumZelIOBus**) {
    return E_NOTIMPL;
}
HRESULT CZelIOSystemImpl::UnpackSearchBuses(VARIANT*, ZelRetrievalParams*, IEnumZelIOBus**) {
    return E_NOTIMPL;
}
