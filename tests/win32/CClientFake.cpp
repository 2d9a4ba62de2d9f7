/*
 * Plain C functions drive one fake connection held in file-level state, so their caller handles no
 * C++ types. Registering comes first: it builds the fake and the answer text its responder shares.
 * Later answer changes write through that shared text, and revoking drops both.
 */
#include "tests/win32/CClientFake.h"

#include "tests/support/FakeConnection.h"

#include <memory>
#include <string>

namespace {

std::unique_ptr<zeltest::FakeConnection> g_fake;
std::shared_ptr<zeltest::OleString> g_answer;

void CopyOut(const std::string& text, WCHAR* out, int size) {
    const zeltest::OleString wide = zeltest::Ole(text.c_str());
    // One element of size is kept for the terminator, so size must be at least 1: "signals" with
    // size 4 gives "sig".
    const std::size_t n = wide.size() < static_cast<std::size_t>(size - 1) ? wide.size() : size - 1;
    wide.copy(out, n);
    out[n] = 0;
}

}  // namespace

int ZelFakeRegister(const WCHAR* answer) {
    g_fake = std::make_unique<zeltest::FakeConnection>();
    g_answer = std::make_shared<zeltest::OleString>(answer);
    g_fake->Respond([text = g_answer](const zeltest::ConnectionCall&) {
        return zeltest::Reply::Answer(S_OK, text->c_str());
    });
    return g_fake->Register() == S_OK ? 0 : 1;
}

void ZelFakeAnswer(const WCHAR* answer) {
    if (g_answer) *g_answer = answer;
}

int ZelFakeLastRequest(WCHAR* command, int commandSize, WCHAR* options, int optionsSize) {
    if (!g_fake || g_fake->CallCount() == 0) return 1;
    const zeltest::ConnectionCall call = g_fake->LastCall();
    CopyOut(call.command, command, commandSize);
    CopyOut(call.options, options, optionsSize);
    return 0;
}

void ZelFakeRevoke(void) {
    if (g_fake) g_fake->Revoke();
    g_fake.reset();
    g_answer.reset();
}
