// What the IO system server relies on of the controller connection component: its factory
// class, the factory and connection interfaces, and their identifiers. The connection's error
// text is offered through IZelBase (service/types/ZelIOSystem.h).
#pragma once

#include "service/types/ZelIOSystem.h"

// clang-format off
// {34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}
inline constexpr GUID CLSID_ZelConnectionFactory = {0x34CFDFCA, 0x4D2C, 0x48E2, {0xBA, 0xDD, 0xA1, 0x3B, 0x55, 0xBD, 0x66, 0x72}};
// {7C9116E6-E7E1-4205-B4FE-DD70DCADD31F}
inline constexpr IID IID_IZelConnectionFactory = {0x7C9116E6, 0xE7E1, 0x4205, {0xB4, 0xFE, 0xDD, 0x70, 0xDC, 0xAD, 0xD3, 0x1F}};
// {679CF6A5-D729-4D6E-B6F5-3617792FB6EA}
inline constexpr IID IID_IZelConnection = {0x679CF6A5, 0xD729, 0x4D6E, {0xB6, 0xF5, 0x36, 0x17, 0x79, 0x2F, 0xB6, 0xEA}};
// clang-format on

struct IZelConnection : IUnknown {
    // Carries one command. Synchronous (pRip null or callType Sync): on success pOut holds the
    // controller's status and answer. Otherwise the answer goes later to pRip's callback.
    virtual HRESULT STDMETHODCALLTYPE Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access,
                                              BSTR url, BSTR command, BSTR options) = 0;
    // Event subscriptions are not offered by this component; the server never calls it.
    virtual HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                                ZelEventParams* pRep, ULONG* pCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                                  ULONG cookie) = 0;
};

struct IZelConnectionFactory : IUnknown {
    // On success pOut->status is the creation result and *ppConnection the new connection.
    virtual HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams* pRip, ZelOutParams* pOut,
                                                       BSTR url, REFIID riid,
                                                       void** ppConnection) = 0;
};
