// The server as a client reaches it: through the module's four exports only (and the component
// runtime loading it from the registry). Both classes run through the same cases.
#include "connection/ZelConnection.h"
#include "service/types/ZelIOSystem.h"
#include "tests/module/ComChecks.h"
#include "tests/module/ModuleExports.h"
#include "tests/module/RegistrationEntries.h"
#include "tests/module/RegistryView.h"
#include "platform/ZelPlatformTesting.h"
#include "tests/support/FakeConnection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using zel::ComPtr;
using zeltest::kPoison;

// The pointer is to the global id, and the name only labels failures through SCOPED_TRACE.
// IUnknown is left out of the table below because its pointer is the object's identity and behaves
// differently under aggregation, so the tests ask for it separately.
struct NamedIid {
    const char* name;
    const IID* iid;
};

// Every interface a caller might ask for, answered or not.
const NamedIid kInterfaces[] = {
    {"IZelIOSystem", &IID_IZelIOSystem},
    {"IZelIOSignalSearch", &IID_IZelIOSignalSearch},
    {"IZelSubscribe", &IID_IZelSubscribe},
    {"IZelHelperBase", &IID_IZelHelperBase},
    {"IZelIOUnitSearch", &IID_IZelIOUnitSearch},
    {"IZelIOBusSearch", &IID_IZelIOBusSearch},
    {"IZelIOSignalSearch2", &IID_IZelIOSignalSearch2},
    {"IZelIOUnitSearch2", &IID_IZelIOUnitSearch2},
    {"IZelIOBusSearch2", &IID_IZelIOBusSearch2},
    {"IZelBase", &IID_IZelBase},
    {"_IZelObjectEvents", &IID__IZelObjectEvents},
    {"IZelCallback", &IID_IZelCallback},
    {"IZelEnumInternal", &IID_IZelEnumInternal},
    {"IEnumZelIOSignal", &IID_IEnumZelIOSignal},
    {"IClassFactory", &IID_IClassFactory},
};

// One class under test. The answered interfaces are given as a prefix length, so the order of
// kInterfaces carries meaning: index i is expected to be answered exactly when i < answered.
struct ClassCase {
    const char* name;
    const CLSID* clsid;
    std::size_t answered;  // the first so many of kInterfaces
};

// The second class answers the six interfaces of the first plus the three that follow them. For
// example, IZelIOSignalSearch2 has index 6: 6 < 6 is false, so ZelIOSystem must refuse it, while 6
// < 9 makes ZelIOSystem2 answer it. An entry inserted among the first nine shifts these counts,
// and the literal 9 in the runtime creation test must follow.
const ClassCase kClasses[] = {
    {"ZelIOSystem", &CLSID_ZelIOSystem, 6},
    {"ZelIOSystem2", &CLSID_ZelIOSystem2, 9},
};

// Pairs of interfaces that must be the same pointer on ZelIOSystem2.
const std::pair<const IID*, const IID*> kSameSlot[] = {
    {&IID_IZelIOSignalSearch2, &IID_IZelIOSignalSearch},
    {&IID_IZelIOUnitSearch2, &IID_IZelIOUnitSearch},
    {&IID_IZelIOBusSearch2, &IID_IZelIOBusSearch},
};

// Brackets each test with the module's own unload answer: it must be S_OK before the body and
// again after it. A test must therefore drop its factories, objects and server locks before it
// returns, or its TearDown reports the leftover.
class Conformance : public ::testing::Test {
  protected:
    // Registration inherits this static function, so it runs once for that suite too and loads the
    // exports again. SUCCEEDED also accepts S_FALSE, which means that the thread already had a
    // matching initialization; that still needs its own CoUninitialize.
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        exports = zeltest::LoadModuleExports(ZEL_IOSYSTEM_MODULE);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    // A fatal failure here makes the framework skip the test body, so a module that did not load
    // is not called through a null export there.
    void SetUp() override {
        ASSERT_NE(exports.DllGetClassObject, nullptr);
        ASSERT_EQ(exports.DllCanUnloadNow(), S_OK) << "a lock left by an earlier test";
    }
    // Every test gives back what it took: nothing may keep the module loaded.
    void TearDown() override { EXPECT_EQ(exports.DllCanUnloadNow(), S_OK) << "a lock left behind"; }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value; callers test
    // the pointer themselves. The returned reference keeps the module loaded, so it has to be
    // released before an unload check that is meant to be about something else.
    static ComPtr<IClassFactory> Factory(const CLSID& clsid) {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(exports.DllGetClassObject(clsid, IID_IClassFactory, factory.put_void()), S_OK);
        return factory;
    }
    // The factory lives only within the if statement, so on return the created object is the only
    // thing from this call that still holds the module. The result is null if either step failed.
    static ComPtr<IUnknown> Create(const CLSID& clsid) {
        ComPtr<IUnknown> object;
        if (ComPtr<IClassFactory> factory = Factory(clsid)) {
            EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
        }
        return object;
    }
    // Compares with S_OK exactly: the refusal is S_FALSE, which is a success code too, so
    // SUCCEEDED would be true for both answers.
    static bool CanUnload() { return exports.DllCanUnloadNow() == S_OK; }

    static zeltest::ModuleExports exports;
};
zeltest::ModuleExports Conformance::exports;

// ---- class objects ----

TEST_F(Conformance, ClassObjectIsMadeOnceAndAnswersOnlyItsInterfaces) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        // Kept while the second request is made, so equal pointers mean one shared class object
        // and not a freed address used again.
        ComPtr<IClassFactory> first = Factory(*c.clsid);
        ComPtr<IUnknown> second;
        ASSERT_EQ(exports.DllGetClassObject(*c.clsid, IID_IUnknown, second.put_void()), S_OK);
        ASSERT_TRUE(first);
        EXPECT_EQ(zeltest::Identity(first.get()), second.get());
        check_interface(first.get(), IID_IUnknown, true);
        check_interface(first.get(), IID_IClassFactory, true);
        check_interface(first.get(), IID_IZelIOSystem, false);

        // The same refusal as through QueryInterface just above, now through the export. Starting
        // from the poison value shows that the export itself wrote the null.
        void* out = kPoison;
        EXPECT_EQ(exports.DllGetClassObject(*c.clsid, IID_IZelIOSystem, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // Both temporary factories live until the end of the full expression, so two live class
    // objects are compared and neither can have taken over the other's address.
    EXPECT_NE(zeltest::Identity(Factory(CLSID_ZelIOSystem).get()),
              zeltest::Identity(Factory(CLSID_ZelIOSystem2).get()));
}

// An interface id is tried among the class ids because both are plain GUIDs and the compiler would
// not notice the mix-up.
TEST_F(Conformance, GetClassObjectRejectsUnknownClassesAndNullOut) {
    const CLSID* notServed[] = {&CLSID_ZelConnectionFactory, &IID_IZelIOSystem, &GUID_NULL};
    for (const CLSID* clsid : notServed) {
        void* out = kPoison;
        EXPECT_EQ(exports.DllGetClassObject(*clsid, IID_IClassFactory, &out),
                  CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(out, nullptr);
    }
    // Asks for a class that is served, so the null out-pointer is the only thing left to reject.
    EXPECT_EQ(exports.DllGetClassObject(CLSID_ZelIOSystem, IID_IClassFactory, nullptr), E_POINTER);
}

// ---- interface tables and identity ----

TEST_F(Conformance, EachClassAnswersExactlyItsInterfaceTable) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ComPtr<IUnknown> object = Create(*c.clsid);
        ASSERT_TRUE(object);
        for (std::size_t i = 0; i < std::size(kInterfaces); ++i) {
            SCOPED_TRACE(kInterfaces[i].name);
            check_interface(object.get(), *kInterfaces[i].iid, i < c.answered);
        }
        // IUnknown is the first entry of the table.
        ComPtr<IUnknown> system;
        // The raw interface pointer is stored through put_void with no cast, so the comparison
        // sees the very address that QueryInterface returned.
        ASSERT_EQ(object->QueryInterface(IID_IZelIOSystem, system.put_void()), S_OK);
        EXPECT_EQ(zeltest::Identity(object.get()), system.get());
    }
}

// Both pointers are received as IUnknown without conversion, so equality here is equality of the
// interface addresses. It holds when the second interface extends the first and the object has one
// base for the two.
TEST_F(Conformance, SecondInterfacesShareTheirBasesPointer) {
    ComPtr<IUnknown> object = Create(CLSID_ZelIOSystem2);
    ASSERT_TRUE(object);
    for (const auto& [derived, base] : kSameSlot) {
        ComPtr<IUnknown> a, b;
        ASSERT_EQ(object->QueryInterface(*derived, a.put_void()), S_OK);
        ASSERT_EQ(object->QueryInterface(*base, b.put_void()), S_OK);
        EXPECT_EQ(a.get(), b.get());
    }
}

// Walks the full square of answered interfaces, 36 pairs for ZelIOSystem and 81 for ZelIOSystem2,
// including each interface with itself. The refusals that follow make 54 queries per class: 6 held
// times 9 refused, then 9 held times 6 refused.
TEST_F(Conformance, IdentityRulesHoldForEveryPairOfInterfaces) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ComPtr<IUnknown> object = Create(*c.clsid);
        ASSERT_TRUE(object);
        // Identity gives its reference back before returning, so this pointer is valid only
        // because object stays held for the rest of the loop body.
        IUnknown* const identity = zeltest::Identity(object.get());
        // One reference per answered interface, at the same index as in kInterfaces, so held[b] is
        // the pointer expected whenever interface b is reached from elsewhere.
        std::vector<ComPtr<IUnknown>> held(c.answered);
        for (std::size_t i = 0; i < c.answered; ++i) {
            ASSERT_EQ(object->QueryInterface(*kInterfaces[i].iid, held[i].put_void()), S_OK);
            EXPECT_EQ(zeltest::Identity(held[i].get()), identity) << kInterfaces[i].name;
        }
        for (std::size_t a = 0; a < c.answered; ++a) {
            for (std::size_t b = 0; b < c.answered; ++b) {
                SCOPED_TRACE(std::string(kInterfaces[a].name) + " -> " + kInterfaces[b].name);
                // Reflexive and transitive: every interface reaches every other, as the same
                // pointer.
                ComPtr<IUnknown> ab;
                ASSERT_EQ(held[a]->QueryInterface(*kInterfaces[b].iid, ab.put_void()), S_OK);
                EXPECT_EQ(ab.get(), held[b].get());
                // Symmetric: and back.
                ComPtr<IUnknown> back;
                ASSERT_EQ(ab->QueryInterface(*kInterfaces[a].iid, back.put_void()), S_OK);
                EXPECT_EQ(back.get(), held[a].get());
            }
        }
        // Interfaces not answered are refused from every interface alike.
        for (std::size_t i = 0; i < c.answered; ++i)
            for (std::size_t j = c.answered; j < std::size(kInterfaces); ++j)
                check_interface(held[i].get(), *kInterfaces[j].iid, false);
    }
}

// ---- creation ----

TEST_F(Conformance, CreationForAnInterfaceNotAnsweredLeavesNoObjectAndNoLock) {
    // Starts at the first interface the class does not answer. The object has to be gone after the
    // failed query, which shows only in the module's lock state, since the caller never receives a
    // pointer to it.
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ComPtr<IClassFactory> factory = Factory(*c.clsid);
        ASSERT_TRUE(factory);
        for (std::size_t i = c.answered; i < std::size(kInterfaces); ++i) {
            SCOPED_TRACE(kInterfaces[i].name);
            void* out = kPoison;
            EXPECT_EQ(factory->CreateInstance(nullptr, *kInterfaces[i].iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IZelIOSystem, nullptr), E_POINTER);
        // The class object holds the module as well, so it must go first; otherwise the next check
        // would fail even with no object left behind.
        factory.reset();
        EXPECT_TRUE(CanUnload()) << "a refused object kept its lock";
    }
}

TEST_F(Conformance, CreatedObjectStartsWithOneReferenceAndIsFreedByTheLast) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ComPtr<IClassFactory> factory = Factory(*c.clsid);
        ASSERT_TRUE(factory);
        // CreateInstance hands over one reference, and Attach takes it without adding another.
        // RefCount then goes to 2 and back, and the 1 that Release returns is the count expected.
        // The factory is dropped before the unload checks so that they depend on the object alone.
        IZelIOSystem* raw = nullptr;
        ASSERT_EQ(
            factory->CreateInstance(nullptr, IID_IZelIOSystem, reinterpret_cast<void**>(&raw)),
            S_OK);
        ComPtr<IZelIOSystem> object = ComPtr<IZelIOSystem>::Attach(raw);
        factory.reset();
        EXPECT_EQ(zeltest::RefCount(object.get()), 1u);
        EXPECT_FALSE(CanUnload());
        object.reset();
        EXPECT_TRUE(CanUnload());
    }
}

// ---- aggregation ----

TEST_F(Conformance, AggregationRequiresIUnknown) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        ComPtr<IClassFactory> factory = Factory(*c.clsid);
        ASSERT_TRUE(factory);
        zeltest::SentinelOuter outer;
        for (const NamedIid& i : kInterfaces) {
            SCOPED_TRACE(i.name);
            void* out = kPoison;
            EXPECT_EQ(factory->CreateInstance(&outer, *i.iid, &out), CLASS_E_NOAGGREGATION);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(outer.refs, 1);
        EXPECT_EQ(outer.queries, 0);
    }
}

// An aggregated object has two faces. The IUnknown returned by creation keeps its own count and
// answers queries itself; the other interfaces pass AddRef, Release and QueryInterface to the
// outer object. The outer object forwards queries back to the inner one, which must not send them
// out again.
TEST_F(Conformance, AggregatedInterfacesDelegateToTheOuterObject) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        zeltest::SentinelOuter outer;
        {
            ComPtr<IClassFactory> factory = Factory(*c.clsid);
            ASSERT_TRUE(factory);
            IUnknown* inner = nullptr;
            ASSERT_EQ(
                factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
                S_OK);
            ASSERT_NE(inner, nullptr);
            ASSERT_NE(inner, static_cast<IUnknown*>(&outer));
            // Set only after creation, since the pointer does not exist before. Until then the
            // outer object refuses everything but IUnknown.
            outer.inner = inner;
            EXPECT_EQ(zeltest::RefCount(inner), 1u);
            // A counted reference from inner to outer would form a cycle: the outer object
            // normally owns the inner one, so neither would reach zero.
            EXPECT_EQ(outer.refs, 1) << "creation must not hold the outer object";

            // The inner IUnknown is itself, not the outer object's.
            IUnknown* self = nullptr;
            ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
            EXPECT_EQ(self, inner);
            self->Release();

            for (std::size_t i = 0; i < std::size(kInterfaces); ++i) {
                SCOPED_TRACE(kInterfaces[i].name);
                const bool answered = i < c.answered;
                void* out = kPoison;
                EXPECT_EQ(inner->QueryInterface(*kInterfaces[i].iid, &out),
                          answered ? S_OK : E_NOINTERFACE);
                if (!answered) {
                    EXPECT_EQ(out, nullptr);
                    continue;
                }
                auto* p = static_cast<IUnknown*>(out);
                // The reference taken went to the outer object; so do AddRef and Release.
                EXPECT_EQ(outer.refs, 2);
                // Stays 1 although an interface pointer is out, because that pointer is counted on
                // the outer object.
                EXPECT_EQ(zeltest::RefCount(inner), 1u);
                p->AddRef();
                EXPECT_EQ(outer.refs, 3);
                p->Release();
                EXPECT_EQ(outer.refs, 2);
                // Its QueryInterface asks the outer object.
                const int before = outer.queries;
                ComPtr<IUnknown> viaOuter;
                EXPECT_EQ(p->QueryInterface(IID_IZelHelperBase, viaOuter.put_void()), S_OK);
                EXPECT_EQ(outer.queries, before + 1);
                EXPECT_TRUE(IsEqualIID(outer.queried.back(), IID_IZelHelperBase));
                ComPtr<IUnknown> identity;
                ASSERT_EQ(p->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
                EXPECT_EQ(identity.get(), static_cast<IUnknown*>(&outer));
                // From here the outer count runs 4, 3, 2, 1. The two queries had raised it from 2
                // to 4, both resets bring it back to 2, and the last Release gives back the
                // reference that the first query took.
                identity.reset();
                viaOuter.reset();
                p->Release();
                EXPECT_EQ(outer.refs, 1);
            }
            EXPECT_FALSE(CanUnload());
            // The returned 0 is the inner object's own count, so this call frees it. The outer
            // object is on the stack and still alive, as the inner one needs while it is
            // destroyed.
            EXPECT_EQ(inner->Release(), 0u);
        }
        // Checked outside the block because the factory declared inside it also holds the module.
        EXPECT_EQ(outer.refs, 1);
        EXPECT_TRUE(CanUnload()) << "the final Release must free the aggregate";
    }
}

// ---- the module lock count ----

// Each row takes one reason to stay loaded and gives it back.
TEST_F(Conformance, CanUnloadNowOnlyWhenNothingHoldsTheModule) {
    // Registered before any row is taken and revoked only after the last check, so it covers both
    // the single pass and the combined one.
    zeltest::FakeConnection fake;
    ASSERT_EQ(fake.Register(), S_OK);
    struct Holder {
        const char* what;
        // Taking and giving back are separate calls so that rows can overlap. Every row is taken
        // twice, once alone and once with the others, so take must work repeatedly.
        std::function<std::function<void()>()> take;  // returns the giving back
    };
    const Holder holders[] = {
        {"plain object",
         [] {
             // The smart pointer sits behind a shared_ptr because captures of a non-mutable lambda
             // are const and could not be reset. Copies of the returned function also share this
             // one reference, so a single call gives it back.
             auto object = std::make_shared<ComPtr<IUnknown>>(Create(CLSID_ZelIOSystem));
             return [object] { object->reset(); };
         }},
        {"aggregate",
         [] {
             auto outer = std::make_shared<zeltest::SentinelOuter>();
             IUnknown* inner = nullptr;
             EXPECT_EQ(
                 Factory(CLSID_ZelIOSystem2)
                     ->CreateInstance(outer.get(), IID_IUnknown, reinterpret_cast<void**>(&inner)),
                 S_OK);
             // Captures outer as well, so that the outer object outlives the inner one that refers
             // to it.
             return [outer, inner] { inner->Release(); };
         }},
        {"enumerator (its object released)",
         [] {
             // search, object and system are locals and are released when this lambda returns.
             // Only the enumerator survives, so the S_FALSE seen later shows that an enumerator
             // holds the module by itself.
             ComPtr<IZelIOSignalSearch> search;
             ComPtr<IUnknown> object = Create(CLSID_ZelIOSystem2);
             EXPECT_EQ(object->QueryInterface(IID_IZelIOSignalSearch, search.put_void()), S_OK);
             ComPtr<IZelIOSystem> system;
             EXPECT_EQ(object->QueryInterface(IID_IZelIOSystem, system.put_void()), S_OK);
             EXPECT_EQ(system->Init(zeltest::Bstr("/ctrl/IOSYSTEM").get()), S_OK);
             zel::Variant answer =
                 zel::Variant::FromBstr(SysAllocString(OLESTR("-noelts,all,mark,cc 0,1,0,0")));
             ZelRetrievalParams retrieval{};
             auto enumerator = std::make_shared<ComPtr<IEnumZelIOSignal>>();
             EXPECT_EQ(search->UnpackSearchSignals(answer.get(), &retrieval, enumerator->put()),
                       S_OK);
             EXPECT_TRUE(*enumerator);
             return [enumerator] { enumerator->reset(); };
         }},
        {"extra class-object reference",
         [] {
             auto factory = std::make_shared<ComPtr<IClassFactory>>(Factory(CLSID_ZelIOSystem));
             return [factory] { factory->reset(); };
         }},
        {"LockServer(TRUE)",
         [] {
             // This reference ends with the lambda, which leaves the server lock as the only thing
             // holding the module.
             ComPtr<IClassFactory> factory = Factory(CLSID_ZelIOSystem2);
             EXPECT_EQ(factory->LockServer(TRUE), S_OK);
             // Undone through a class object taken again, so that no reference is held between.
             return [] { EXPECT_EQ(Factory(CLSID_ZelIOSystem2)->LockServer(FALSE), S_OK); };
         }},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        std::function<void()> giveBack = h.take();
        EXPECT_EQ(exports.DllCanUnloadNow(), S_FALSE);
        giveBack();
        EXPECT_EQ(exports.DllCanUnloadNow(), S_OK);
    }
    // All of them at once, given back in the order they were taken.
    std::vector<std::function<void()>> all;
    // With five rows taken, the loop below expects S_FALSE five times; before the last giving back
    // only the server lock remains. S_OK follows only when the count has dropped by exactly what
    // was added.
    for (const Holder& h : holders) all.push_back(h.take());
    for (auto& giveBack : all) {
        EXPECT_EQ(exports.DllCanUnloadNow(), S_FALSE);
        giveBack();
    }
    EXPECT_EQ(exports.DllCanUnloadNow(), S_OK);
    fake.Revoke();
}

// ---- registration ----

class Registration : public Conformance {
  protected:
    // Unregistering leaves the type library in place, so its key is deleted separately. Otherwise
    // entries from an earlier test could satisfy the type library checks. The module's exports are
    // checked by the base SetUp first, because the next step calls one of them.
    void SetUp() override {
        Conformance::SetUp();
        ASSERT_EQ(exports.DllUnregisterServer(), S_OK);
        zeltest::DeleteTree(zeltest::TypeLibKey());
    }
    // Unregisters before the base check, so a lock left by that call would be noticed as well.
    void TearDown() override {
        EXPECT_EQ(exports.DllUnregisterServer(), S_OK);
        Conformance::TearDown();
    }
};

TEST_F(Registration, WritesTheClassEntriesAndTheTypeLibrary) {
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    EXPECT_EQ(zeltest::RegisteredClassEntries(),
              zeltest::ExpectedClassEntries(ZEL_IOSYSTEM_MODULE));
    // Both lets the object be created directly in single-threaded and multithreaded apartments.
    for (const ClassCase& c : kClasses)
        EXPECT_EQ(zeltest::ReadString("CLSID\\" + zeltest::Braced(*c.clsid) + "\\InprocServer32",
                                      "ThreadingModel"),
                  "Both")
            << c.name;
    EXPECT_EQ(zeltest::ReadString(zeltest::TypeLibKey() + "\\1.0"), "ZelIOSystem 1.0 Type Library");
    // The library of locale 0x409 is found in the module, for the module's pointer width.
    const std::string platform = sizeof(void*) == 4 ? "win32" : "win64";
    // The locale is written in hexadecimal without a prefix, so a 64-bit build reads the key
    // ending in \1.0\409\win64.
    EXPECT_EQ(zeltest::ReadString(zeltest::TypeLibKey() + "\\1.0\\409\\" + platform),
              ZEL_IOSYSTEM_MODULE);
}

TEST_F(Registration, RegisteringTwiceWritesTheSameEntries) {
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    // Taken before the stale key is written, so the final comparison holds only if that key has
    // gone and the regular entries are back unchanged.
    const std::string once = zeltest::RegisteredClassEntries();
    // A stale entry under a class key goes: the class key is written anew.
    zeltest::WriteKey("CLSID\\" + zeltest::Braced(CLSID_ZelIOSystem) + "\\LocalServer32",
                      "stale.exe");
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), once);
}

TEST_F(Registration, UnregisteringRemovesTheEntriesAndKeepsTheTypeLibrary) {
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    ASSERT_EQ(exports.DllUnregisterServer(), S_OK);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
    // Only the keys of the served classes may go. CLSID itself is shared with other components'
    // registrations.
    EXPECT_TRUE(zeltest::KeyExists("CLSID"));
    EXPECT_TRUE(zeltest::KeyExists(zeltest::TypeLibKey() + "\\1.0"));
    // Already gone: the same result again.
    EXPECT_EQ(exports.DllUnregisterServer(), S_OK);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
}

TEST_F(Registration, TheRuntimeCreatesBothClassesFromTheRegisteredModule) {
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        // Starts as the null GUID, so a lookup that fails cannot match the class by accident.
        CLSID clsid = GUID_NULL;
        // The prefix is the same for both classes, giving ZelIOSystem.ZelIOSystem and
        // ZelIOSystem.ZelIOSystem2.
        EXPECT_EQ(CLSIDFromProgID(
                      zeltest::Ole((std::string("ZelIOSystem.") + c.name).c_str()).c_str(), &clsid),
                  S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, *c.clsid));
        ComPtr<IZelIOSystem> object;
        ASSERT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZelIOSystem,
                                   object.put_void()),
                  S_OK);
        // The same module instance as the one loaded here: its lock count sees the object.
        EXPECT_FALSE(CanUnload());
        // The 9 stands for ZelIOSystem2, the one class in kClasses with that count; ZelIOSystem,
        // with 6, must refuse this interface.
        check_interface(object.get(), IID_IZelIOSignalSearch2, c.answered == 9);
    }
}

// A registry that refuses changes: the failure is reported, not hidden behind S_OK, and once the
// registry takes changes again both directions work.
TEST_F(Registration, RegistryRefusingChangesFailsBothDirections) {
    if (!zel::testing::kPlatformHooks)
        GTEST_SKIP() << "needs a registry that can be made to refuse changes";
    const char* file = std::getenv("ZEL_REGISTRY");
    ASSERT_NE(file, nullptr) << "the program's registry file";
    ASSERT_EQ(exports.DllRegisterServer(), S_OK);
    const std::string registered = zeltest::RegisteredClassEntries();
    const std::filesystem::path blocker = std::string(file) + ".lock";  // the writers' lock file
    // A lock file left by an earlier write would keep the directory of the same name from being
    // created.
    std::filesystem::remove(blocker);
    // A directory at that path cannot be opened for writing as a file, so a writer that needs the
    // lock file fails.
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    // Tried while the entries exist, so the comparison after it shows that a refused removal took
    // nothing away.
    EXPECT_EQ(exports.DllUnregisterServer(), E_ACCESSDENIED);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), registered);
    EXPECT_EQ(exports.DllRegisterServer(), E_ACCESSDENIED);
    // Must go before the test ends, since TearDown unregisters again and expects S_OK.
    std::filesystem::remove(blocker);
    EXPECT_EQ(exports.DllUnregisterServer(), S_OK);
    EXPECT_EQ(zeltest::RegisteredClassEntries(), "");
}

}  // namespace
