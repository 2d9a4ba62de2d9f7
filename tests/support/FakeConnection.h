// A scripted stand-in for the controller connection component. Register() puts its class object
// under CLSID_ZelConnectionFactory with CoRegisterClassObject, so a service object's Init runs
// the real creation path (CoCreateInstance, CreateConnection) and reaches it.
//
//   fake.Answer(S_OK, OLESTR("-IsBlocked 1"));        // the next call succeeds with this answer
//   fake.Fail(E_FAIL, OLESTR("link down"));            // the next call fails with its own text
//   ... run the operation ...
//   EXPECT_EQ(fake.LastCall().command, "BlockStatus");
//
// Replies are taken from a queue, one per Execute or Unsubscribe; an empty queue answers S_OK
// with no data. Respond() installs a function that answers instead (for calls from several
// threads). Every call is recorded. All members may be used from any thread.
#pragma once

#include "connection/ZelConnection.h"
#include "tests/support/TestText.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zeltest {

// One call that reached a connection.
struct ConnectionCall {
    enum Kind { Execute, Subscribe, Unsubscribe };
    Kind kind = Execute;
    std::string access, url, command, options;  // Execute only
    ZelInParams* pRip = nullptr;                // as the server passed it
    ULONG cookie = 0;                           // Unsubscribe only
    bool outWasEmpty = false;                   // the ZelOutParams arrived zeroed
    int connection = 0;                         // which connection (1 = first made)
};

// What a connection does with one call.
struct Reply {
    HRESULT result = S_OK;          // the call's own result
    HRESULT status = S_OK;          // the record's status, when result is a success
    std::optional<OleString> text;  // answer: data is a VT_BSTR of it
    std::optional<LONG> number;     // answer: data is a VT_I4 of it
    bool offersErrorText = true;    // on failure: the connection answers IZelBase
    OleString errorText;            // on failure: what its GetErrorText returns

    static Reply Answer(HRESULT status, const OLECHAR* text = nullptr);
    static Reply AnswerNumber(HRESULT status, LONG number);
    // The call fails with hr; errorText null: the connection offers no error-text interface.
    static Reply Fail(HRESULT hr, const OLECHAR* errorText);
};

// One call of IZelConnectionFactory::CreateConnection.
struct CreationCall {
    std::string url;
    bool urlNull = false;
    ZelInParams* pRip = nullptr;
    bool outWasEmpty = false;
    bool askedForConnection = false;  // riid was IID_IZelConnection
};

class FakeConnection {
  public:
    FakeConnection();
    ~FakeConnection();
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    // CoRegisterClassObject / CoRevokeClassObject of the factory's class object.
    HRESULT Register();
    void Revoke();

    // ---- script ----
    void Answer(HRESULT status, const OLECHAR* text = nullptr) {
        Push(Reply::Answer(status, text));
    }
    void Fail(HRESULT hr, const OLECHAR* errorText) { Push(Reply::Fail(hr, errorText)); }
    void Push(Reply reply);
    // Answers every call (the queue is then not used); an empty function restores the queue.
    void Respond(std::function<Reply(const ConnectionCall&)> responder);

    // The next factory creation (IClassFactory::CreateInstance) fails with hr.
    void FailNextFactory(HRESULT hr);
    // The next CreateConnection fails with hr and hands out no connection.
    void FailNextCreation(HRESULT hr);
    // The next CreateConnection succeeds, makes a connection and reports status in the record.
    void NextCreationStatus(HRESULT status);
    // The next CreateConnection claims success but hands out no connection.
    void NextCreationWithoutConnection();

    // ---- record ----
    std::vector<ConnectionCall> Calls() const;
    ConnectionCall LastCall() const;  // a default record when there was none
    std::size_t CallCount() const;
    std::vector<CreationCall> Creations() const;
    int LiveConnections() const;  // connection objects not yet released
    int LiveFactories() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    IUnknown* classObject_;
    DWORD cookie_ = 0;
    bool registered_ = false;
};

}  // namespace zeltest
