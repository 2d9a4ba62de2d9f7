// What the IO system server asks of its own connection component for a synchronous request: the
// answer's text lent as the bytes the controller sent, so that the server decodes records straight
// from them instead of from a BSTR copy of the whole answer. A connection that lacks it is used
// through IZelConnection::Execute alone.
#pragma once

#include "connection/ZelConnection.h"

// clang-format off
// {BE4C5812-2732-4D33-9544-9FDF1F05903F}
inline constexpr IID IID_IZelConnectionText = {0xBE4C5812, 0x2732, 0x4D33, {0x95, 0x44, 0x9F, 0xDF, 0x1F, 0x05, 0x90, 0x3F}};
// clang-format on

// Takes an answer's text during one call. Neither counted nor kept: it lives on its caller's stack.
struct IZelAnswerSink {
    // text: length bytes, every one of them ASCII, not NUL-terminated, valid during the call only.
    virtual void STDMETHODCALLTYPE OnAnswer(const char* text, ULONG length) = 0;

  protected:
    ~IZelAnswerSink() = default;
};

struct IZelConnectionText : IUnknown {
    // Execute for a synchronous command (pRip null or callType Sync; anything else is
    // E_INVALIDARG). On success pOut->status is the controller's status; when it is a success
    // and the answer is all ASCII, the text goes to sink before the call returns and pOut->data
    // stays VT_EMPTY; any other answer is put in pOut->data as Execute puts it.
    virtual HRESULT STDMETHODCALLTYPE ExecuteText(ZelInParams* pRip, ZelOutParams* pOut,
                                                  BSTR access, BSTR url, BSTR command, BSTR options,
                                                  IZelAnswerSink* sink) = 0;
};
