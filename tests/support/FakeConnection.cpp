/*
 * Provides a scriptable in-process COM server: a registered class object makes factories,
 * factories make connections, and connections answer calls from replies the test has queued or
 * computes. All of these objects share one State through a shared_ptr, which carries scripts from
 * the test to the COM objects and recorded calls back. Scripts are consumed first in, first out,
 * so a test queues them before it triggers the call they are meant for. Register() must succeed
 * before COM can find the factory by its class id, and destruction revokes that registration
 * first.
 */
#include "tests/support/FakeConnection.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace zeltest {

Reply Reply::Answer(HRESULT status, const OLECHAR* text) {
    Reply r;
    r.status = status;
    // A null text leaves the reply without a string, so Carry writes no BSTR. An empty string
    // still counts as text and produces a VT_BSTR of length zero.
    if (text) r.text = OleString(text);
    return r;
}

Reply Reply::AnswerNumber(HRESULT status, LONG number) {
    Reply r;
    r.status = status;
    r.number = number;
    return r;
}

Reply Reply::Fail(HRESULT hr, const OLECHAR* errorText) {
    Reply r;
    r.result = hr;
    // Null and empty differ here: Fail(E_FAIL, nullptr) makes the connection refuse IID_IZelBase
    // afterwards, while an empty text keeps the interface available and GetErrorText returns an
    // empty string.
    r.offersErrorText = errorText != nullptr;
    if (errorText) r.errorText = errorText;
    return r;
}

// The lock guards every member except the two atomic counters, which constructors and destructors
// change without taking it.
struct FakeConnection::State {
    mutable std::mutex lock;
    std::deque<Reply> replies;
    std::function<Reply(const ConnectionCall&)> responder;
    std::deque<HRESULT> factoryFailures;
    // Script for one CreateConnection call: result is what the method returns, status goes into
    // the out parameters, and handsOut set to false makes the call succeed with a null connection
    // pointer.
    struct Creation {
        HRESULT result;
        HRESULT status;
        bool handsOut;
    };
    std::deque<Creation> creations;
    std::vector<ConnectionCall> calls;
    std::vector<CreationCall> creationCalls;
    std::atomic<int> liveConnections{0};
    std::atomic<int> liveFactories{0};
    // Only ever grows, unlike liveConnections, so an id is not reused after its connection is
    // gone.
    int connectionsMade = 0;
};

namespace {

using State = FakeConnection::State;

// Compares raw bytes, so a single non-zero byte anywhere in the structure makes it count as
// filled. A null pointer is reported as not empty.
bool IsEmpty(const ZelOutParams* out) {
    static const ZelOutParams kZero{};
    return out && std::memcmp(out, &kZero, sizeof kZero) == 0;
}

std::string Text(BSTR s) {
    return Utf8(s);
}

// Reference counting for the heap objects of the fake; they hold the shared state so that a
// service object that outlives the test still calls into valid memory.
class Counted {
  protected:
    ULONG Up() { return ++refs_; }
    ULONG Down() {
        const ULONG n = --refs_;
        // Nothing may touch members after this, which is why the count is returned from the local
        // n.
        if (n == 0) delete this;
        return n;
    }
    // Must stay virtual: Down() deletes through this base, and the derived destructors are what
    // lower the live counters.
    virtual ~Counted() = default;

  private:
    // Starts at one for the creator, who has to call Release once the object has been handed over
    // through QueryInterface.
    std::atomic<ULONG> refs_{1};
};

class Connection final : public IZelConnection, public IZelBase, Counted {
  public:
    Connection(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {
        ++state_->liveConnections;
    }
    ~Connection() override { --state_->liveConnections; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZelConnection)) {
            *ppv = static_cast<IZelConnection*>(this);
        } else if (IsEqualIID(riid, IID_IZelBase)) {
            std::lock_guard<std::mutex> g(lock_);
            // Whether this interface is offered depends on the last failed reply, so the same
            // connection can grant it at one time and refuse it at another.
            if (!offersErrorText_) return E_NOINTERFACE;
            *ppv = static_cast<IZelBase*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Up(); }
    ULONG STDMETHODCALLTYPE Release() override { return Down(); }

    // Like a real component, nothing throws out of a call: a test that fails operator new
    // reaches the fake's own allocations too.
    HRESULT STDMETHODCALLTYPE Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                      BSTR command, BSTR options) override try {
        ConnectionCall call;
        call.kind = ConnectionCall::Execute;
        call.access = Text(access);
        call.url = Text(url);
        call.command = Text(command);
        call.options = Text(options);
        // Only the pointer is kept, whereas the strings above are converted into copies; a test
        // may compare it later but should not assume that the structure still exists.
        call.pRip = pRip;
        // Has to be sampled before Carry, which writes the reply into the same structure.
        call.outWasEmpty = IsEmpty(pOut);
        return Carry(call, pOut);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* pRip, ZelOutParams* pOut, ZelEventParams*,
                                        ULONG*) override {
        ConnectionCall call;
        call.kind = ConnectionCall::Subscribe;
        call.pRip = pRip;
        call.outWasEmpty = IsEmpty(pOut);
        // The attempt is recorded, but no reply is consumed, so queued replies remain for the next
        // Execute or Unsubscribe.
        Record(call);
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                          ULONG cookie) override try {
        ConnectionCall call;
        call.kind = ConnectionCall::Unsubscribe;
        call.pRip = pRip;
        call.cookie = cookie;
        call.outWasEmpty = IsEmpty(pOut);
        return Carry(call, pOut);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* out) override {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> g(lock_);
        *out = SysAllocStringLen(errorText_.data(), static_cast<UINT>(errorText_.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    // Stamps the id on the caller's own object as well as the stored copy, so the responder that
    // runs next also sees which connection was called.
    void Record(ConnectionCall& call) {
        call.connection = id_;
        std::lock_guard<std::mutex> g(state_->lock);
        state_->calls.push_back(call);
    }

    // A responder takes precedence over the queue and leaves queued replies in place. With
    // neither, the call gets a default Reply.
    Reply Next(const ConnectionCall& call) {
        std::function<Reply(const ConnectionCall&)> responder;
        {
            std::lock_guard<std::mutex> g(state_->lock);
            if (!state_->responder) {
                if (state_->replies.empty()) return Reply{};
                Reply r = std::move(state_->replies.front());
                state_->replies.pop_front();
                return r;
            }
            // Copied so that it can run after the lock is released. A responder may therefore call
            // Push, Calls or Respond on the fake; under the lock, those would try to take the same
            // mutex again.
            responder = state_->responder;
        }
        return responder(call);
    }

    // Records first, so a responder already finds the current call in Calls(). A failed result
    // stores the error text for GetErrorText and leaves pOut untouched; a successful one fills
    // pOut and keeps the error text of the last failure.
    HRESULT Carry(ConnectionCall& call, ZelOutParams* pOut) {
        Record(call);
        const Reply reply = Next(call);
        if (FAILED(reply.result)) {
            std::lock_guard<std::mutex> g(lock_);
            offersErrorText_ = reply.offersErrorText;
            errorText_ = reply.errorText;
            return reply.result;
        }
        if (!pOut) return reply.result;
        // The status is separate from the return value: Answer(E_ABORT, nullptr) delivers E_ABORT
        // here while the method itself returns the reply's result.
        pOut->status = reply.status;
        // Text wins if a reply carries both text and a number. With neither, data stays as the
        // caller passed it.
        if (reply.text) {
            pOut->data.vt = VT_BSTR;
            pOut->data.bstrVal =
                SysAllocStringLen(reply.text->data(), static_cast<UINT>(reply.text->size()));
        } else if (reply.number) {
            pOut->data.vt = VT_I4;
            pOut->data.lVal = *reply.number;
        }
        if (pOut->data.vt == VT_BSTR && !pOut->data.bstrVal) return E_OUTOFMEMORY;
        return reply.result;
    }

    std::shared_ptr<State> state_;
    const int id_;
    // Guards the two error fields below. It is never held together with the shared state's lock,
    // so the two cannot deadlock on order.
    std::mutex lock_;
    bool offersErrorText_ = true;
    OleString errorText_;
};

class Factory final : public IZelConnectionFactory, Counted {
  public:
    explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {
        ++state_->liveFactories;
    }
    ~Factory() override { --state_->liveFactories; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IZelConnectionFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IZelConnectionFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Up(); }
    ULONG STDMETHODCALLTYPE Release() override { return Down(); }

    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams* pRip, ZelOutParams* pOut, BSTR url,
                                               REFIID riid, void** ppConnection) override {
        if (!ppConnection) return E_POINTER;
        *ppConnection = nullptr;
        CreationCall call;
        call.url = Text(url);
        // Noted separately because COM convention treats a null BSTR as an empty string, so the
        // text is not a reliable way to tell them apart.
        call.urlNull = url == nullptr;
        call.pRip = pRip;
        call.outWasEmpty = IsEmpty(pOut);
        call.askedForConnection = IsEqualIID(riid, IID_IZelConnection);
        // Used when nothing is scripted: an ordinary creation that succeeds and hands out a
        // connection.
        State::Creation script{S_OK, S_OK, true};
        int id;
        {
            std::lock_guard<std::mutex> g(state_->lock);
            // Recorded before the script is applied, so scripted failures show up in Creations()
            // too.
            state_->creationCalls.push_back(call);
            if (!state_->creations.empty()) {
                script = state_->creations.front();
                state_->creations.pop_front();
            }
            if (FAILED(script.result)) return script.result;
            if (!script.handsOut) return S_OK;
            // Reached only when a connection is about to be built. If the first call is scripted
            // to fail and the second succeeds, the second one's connection gets id 1.
            id = ++state_->connectionsMade;
        }
        auto* connection = new Connection(state_, id);
        const HRESULT hr = connection->QueryInterface(riid, ppConnection);
        // Drops the creator's reference. On success the count goes 1, 2, 1 and the caller holds
        // the last one; if the interface was refused it goes from 1 to 0 and the connection is
        // deleted here.
        connection->Release();
        if (FAILED(hr)) return hr;
        if (pOut) pOut->status = script.status;
        return S_OK;
    }

  private:
    std::shared_ptr<State> state_;
};

// The class object registered under CLSID_ZelConnectionFactory; owned by FakeConnection.
class ClassObject final : public IClassFactory {
  public:
    explicit ClassObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    virtual ~ClassObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The registration holds references; the owner deletes the object after revoking it.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Reaching zero deletes nothing, because the lifetime belongs to FakeConnection rather than to
    // the count.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Checked before the queue is read, so a refused aggregation does not use up a scripted
        // failure.
        if (outer) return CLASS_E_NOAGGREGATION;
        {
            std::lock_guard<std::mutex> g(state_->lock);
            if (!state_->factoryFailures.empty()) {
                const HRESULT hr = state_->factoryFailures.front();
                state_->factoryFailures.pop_front();
                return hr;
            }
        }
        auto* factory = new Factory(state_);
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        // Same hand-over as for connections: the caller's reference keeps the factory alive, or a
        // refused interface destroys it.
        factory->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  private:
    std::shared_ptr<State> state_;
    std::atomic<ULONG> refs_{0};
};

}  // namespace

// The class object copies state_, so state_ has to be declared before classObject_ in the class
// for it to be initialised first.
FakeConnection::FakeConnection()
    : state_(std::make_shared<State>()), classObject_(new ClassObject(state_)) {}

FakeConnection::~FakeConnection() {
    // COM must let go of the class object before it is deleted, otherwise a later activation would
    // reach freed memory. Factories and connections still in use survive, since they hold the
    // state themselves.
    Revoke();
    delete static_cast<ClassObject*>(classObject_);
}

HRESULT FakeConnection::Register() {
    // Repeated calls are harmless and keep the first cookie, which Revoke needs. After a failed
    // attempt registered_ stays false, so Register can be tried again.
    if (registered_) return S_OK;
    const HRESULT hr = CoRegisterClassObject(CLSID_ZelConnectionFactory, classObject_,
                                             CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    registered_ = SUCCEEDED(hr);
    return hr;
}

void FakeConnection::Revoke() {
    if (!registered_) return;
    CoRevokeClassObject(cookie_);
    registered_ = false;
}

void FakeConnection::Push(Reply reply) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->replies.push_back(std::move(reply));
}

// Passing an empty function removes the responder, and calls go back to the queued replies.
void FakeConnection::Respond(std::function<Reply(const ConnectionCall&)> responder) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->responder = std::move(responder);
}

// Each call affects one CreateInstance. Queue two failures and the first two attempts fail in that
// order, while the third produces a factory.
void FakeConnection::FailNextFactory(HRESULT hr) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->factoryFailures.push_back(hr);
}

void FakeConnection::FailNextCreation(HRESULT hr) {
    std::lock_guard<std::mutex> g(state_->lock);
    // Creation scripts of all three kinds share this queue, so they apply in the order in which
    // the test made the calls. The last two values are not reached when hr is a failure.
    state_->creations.push_back({hr, S_OK, true});
}

void FakeConnection::NextCreationStatus(HRESULT status) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->creations.push_back({S_OK, status, true});
}

void FakeConnection::NextCreationWithoutConnection() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->creations.push_back({S_OK, S_OK, false});
}

// Returns a snapshot, so the test can walk it without the lock while other threads keep recording.
std::vector<ConnectionCall> FakeConnection::Calls() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->calls;
}

ConnectionCall FakeConnection::LastCall() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->calls.empty() ? ConnectionCall{} : state_->calls.back();
}

std::size_t FakeConnection::CallCount() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->calls.size();
}

std::vector<CreationCall> FakeConnection::Creations() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->creationCalls;
}

// Counts connections not yet destroyed, so a value above zero after the service object is gone
// means that some reference is still held.
int FakeConnection::LiveConnections() const {
    return state_->liveConnections.load();
}
int FakeConnection::LiveFactories() const {
    return state_->liveFactories.load();
}

}  // namespace zeltest
