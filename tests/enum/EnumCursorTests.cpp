// Fetching, skipping, resetting and cloning through the enumerator interface.
#include "tests/enum/EnumTestSupport.h"

#include "com/ZelModuleLock.h"

#include <algorithm>
#include <thread>

using namespace enumtest;

namespace {

using Signals = Records<SignalKind>;

// One call on the enumerator and what it must answer. For Fetch, `first` is the index of the first
// record expected (records are sig_<index>, record 1 unnamed).
enum class Op { Fetch, FetchNoCount, Skip, Reset, Sort, Filter, UnFilter };
// The fields fetched and first matter only to the two fetch operations, and first only when
// fetched is above 0. FetchNoCount has no count to compare, but fetched still says how many
// records must have arrived.
struct Step {
    Op op;
    ULONG n;  // cElems, or the mode of Sort and Filter
    HRESULT hr;
    ULONG fetched;
    int first;
};

// The steps run in order on one enumerator holding this many records, so each step starts from the
// cursor the previous one left.
struct SequenceCase {
    const char* name;
    int records;
    std::vector<Step> steps;
};

// In the skip case with five records, Skip 3 and a fetch of sig_3 put the cursor on 4, and Skip 1
// moves it to the end with S_OK. One more gives S_FALSE. Skip 6 from the start also gives S_FALSE
// and leaves the cursor at the end, since the next fetch finds nothing; 0xFFFFFFFF, which is -1 as
// a signed number, must behave alike. A fetch gives S_FALSE when it returns fewer records than
// asked for, even if it returns some.
const SequenceCase kSequences[] = {
    {"empty",
     0,
     {{Op::FetchNoCount, 1, S_FALSE, 0, 0},
      {Op::Fetch, 5, S_FALSE, 0, 0},
      {Op::Skip, 0, S_OK, 0, 0},
      {Op::Skip, 1, S_FALSE, 0, 0},
      {Op::Sort, 0, S_OK, 0, 0},
      {Op::Fetch, 1, S_FALSE, 0, 0}}},
    {"one record, no count",
     1,
     {{Op::FetchNoCount, 1, S_OK, 1, 0},
      {Op::FetchNoCount, 1, S_FALSE, 0, 0},
      {Op::Sort, 1, S_OK, 0, 0},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Fetch, 3, S_FALSE, 1, 0}}},
    {"five: partial, rest, none, reset, all",
     5,
     {{Op::Fetch, 2, S_OK, 2, 0},
      {Op::Fetch, 10, S_FALSE, 3, 2},
      {Op::Fetch, 10, S_FALSE, 0, 0},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Fetch, 5, S_OK, 5, 0}}},
    {"zero records asked for: S_OK, cursor unmoved",
     5,
     {{Op::Fetch, 0, S_OK, 0, 0},
      {Op::Fetch, 1, S_OK, 1, 0},
      {Op::Fetch, 0, S_OK, 0, 0},
      {Op::Fetch, 1, S_OK, 1, 1}}},
    {"skip onto the end, then past it",
     5,
     {{Op::Skip, 3, S_OK, 0, 0},
      {Op::Fetch, 1, S_OK, 1, 3},
      {Op::Skip, 1, S_OK, 0, 0},
      {Op::Skip, 0, S_OK, 0, 0},
      {Op::Skip, 1, S_FALSE, 0, 0},
      {Op::Fetch, 1, S_FALSE, 0, 0},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Skip, 6, S_FALSE, 0, 0},
      {Op::Fetch, 2, S_FALSE, 0, 0},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Skip, 0xFFFFFFFFu, S_FALSE, 0, 0},
      {Op::Fetch, 2, S_FALSE, 0, 0}}},
    {"sort in the middle keeps order and cursor",
     5,
     {{Op::Fetch, 2, S_OK, 2, 0},
      {Op::Sort, 1, S_OK, 0, 0},
      {Op::Sort, static_cast<ULONG>(-1), S_OK, 0, 0},
      {Op::Fetch, 10, S_FALSE, 3, 2},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Sort, 0x7FFFFFFF, S_OK, 0, 0},
      {Op::Fetch, 5, S_OK, 5, 0}}},
    {"filter and unfilter change nothing handed out",
     5,
     {{Op::UnFilter, 0, S_OK, 0, 0},
      {Op::Fetch, 1, S_OK, 1, 0},
      {Op::Filter, 7, S_OK, 0, 0},
      {Op::Fetch, 10, S_FALSE, 4, 1},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Filter, static_cast<ULONG>(-3), S_OK, 0, 0},
      {Op::Fetch, 5, S_OK, 5, 0},
      {Op::UnFilter, 0, S_OK, 0, 0},
      {Op::Reset, 0, S_OK, 0, 0},
      {Op::Fetch, 6, S_FALSE, 5, 0}}},
};

// Checks got[0] up to got[count - 1] against consecutive records from first on: count 3 and first
// 2 expect sig_2, sig_3 and sig_4 with the values 0xA5000002 to 0xA5000004. A count of 0 checks
// nothing. The function returns void because ASSERT_NE needs that, and a failing assertion leaves
// only this function, not the calling test.
void ExpectSignals(Signals& got, ULONG count, int first, const char* context) {
    for (ULONG i = 0; i < count; ++i) {
        const int index = first + static_cast<int>(i);
        // The unnamed record shows that a null string is handed out as null; its value below still
        // proves that it is the right record.
        if (index == 1) {
            EXPECT_EQ(nullptr, got[i].name) << context;
        } else {
            ASSERT_NE(nullptr, got[i].name) << context;
            EXPECT_EQ(Text(OLESTR("sig_"), index), OleString(got[i].name)) << context;
        }
        EXPECT_EQ(0xA5000000u + index, got[i].signalValue.value.digital) << context;
    }
}

TEST(EnumCursor, Sequences) {
    for (const SequenceCase& c : kSequences) {
        SCOPED_TRACE(c.name);
        // A fresh enumerator for each case keeps a cursor or mode from leaking into the next one.
        auto e = MakeOwned<SignalKind>(c.records);
        ASSERT_TRUE(e);
        for (size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            const std::string context = "step " + std::to_string(s);
            // Turns the table's unsigned value back into the signed mode, so
            // static_cast<ULONG>(-3) arrives as -3.
            const INT mode = static_cast<INT>(step.n);
            switch (step.op) {
                case Op::Fetch:
                case Op::FetchNoCount: {
                    // At least one slot, so that a fetch of 0 records still passes a real array
                    // and the last loop can check that its record stayed untouched.
                    Signals got(std::max<ULONG>(step.n, 1));
                    // A value no fetch here can return, so a count that was never written differs
                    // from a written 0.
                    ULONG fetched = 0xDEADBEEF;
                    ULONG* pFetched = step.op == Op::Fetch ? &fetched : nullptr;
                    EXPECT_EQ(step.hr, e->RemNext(step.n, got.data(), pFetched)) << context;
                    if (pFetched) {
                        EXPECT_EQ(step.fetched, fetched) << context;
                    }
                    ExpectSignals(got, step.fetched, step.first, context.c_str());
                    // Nothing is written beyond what was fetched.
                    for (size_t i = step.fetched; i < got.size(); ++i)
                        EXPECT_EQ(nullptr, got[i].name) << context;
                    break;
                }
                case Op::Skip:
                    EXPECT_EQ(step.hr, e->Skip(step.n)) << context;
                    break;
                case Op::Reset:
                    EXPECT_EQ(step.hr, e->Reset()) << context;
                    break;
                case Op::Sort:
                    EXPECT_EQ(step.hr, e->Sort(mode)) << context;
                    break;
                case Op::Filter:
                    EXPECT_EQ(step.hr, e->Filter(mode)) << context;
                    break;
                case Op::UnFilter:
                    EXPECT_EQ(step.hr, e->UnFilter()) << context;
                    break;
            }
        }
    }
}

TEST(EnumCursor, NullOutPointersAreRefusedAndMoveNothing) {
    auto e = MakeOwned<SignalKind>(5);
    ASSERT_TRUE(e);
    Signals got(2);
    // The count may be left out only when exactly one record is asked for, because then the result
    // alone tells whether it came. Asking for 0 without a count is refused as well, although 0
    // with a count succeeds in the table above.
    EXPECT_EQ(E_POINTER, e->RemNext(2, got.data(), nullptr));
    EXPECT_EQ(E_POINTER, e->RemNext(0, got.data(), nullptr));
    ULONG fetched = 0xDEADBEEF;
    EXPECT_EQ(E_POINTER, e->RemNext(1, nullptr, &fetched));
    // A refused call does not even set the count to 0.
    EXPECT_EQ(0xDEADBEEF, fetched);
    EXPECT_EQ(nullptr, got[0].name);
    EXPECT_EQ(E_POINTER, e->Clone(nullptr));

    // The cursor is still on the first record.
    EXPECT_EQ(S_OK, e->RemNext(1, got.data(), nullptr));
    ASSERT_NE(nullptr, got[0].name);
    EXPECT_EQ(OleString(OLESTR("sig_0")), OleString(got[0].name));

    EXPECT_EQ(E_POINTER, zel::ZelSignalEnum::Create(nullptr));
}

// An enumerator that never got a range is not an empty one: fetching gives E_FAIL instead of
// S_FALSE and leaves the count unwritten, while sorting and filtering still succeed.
TEST(EnumCursor, WithoutARangeFetchingFails) {
    zel::ZelSignalEnum* e = nullptr;
    ASSERT_EQ(S_OK, zel::ZelSignalEnum::Create(&e));
    Signals got(1);
    ULONG fetched = 0xDEADBEEF;
    EXPECT_EQ(E_FAIL, e->RemNext(1, got.data(), &fetched));
    EXPECT_EQ(0xDEADBEEF, fetched);
    EXPECT_EQ(S_OK, e->Sort(0));
    EXPECT_EQ(S_OK, e->Filter(1));
    EXPECT_EQ(S_OK, e->UnFilter());
    // No interface pointer was ever taken from e, so no reference owns it and the test deletes it
    // directly.
    delete e;
}

// The partial fetch and the filter come first to show that neither narrows the answer: with five
// records and the cursor on 3, the count is still 5 and the pointer is still that of record 0.
TEST(EnumCursor, GetElementsIsTheWholeArrayInPlace) {
    for (int n : {0, 5}) {
        SCOPED_TRACE(n);
        ZelIOSignalObject* handedOver = nullptr;
        auto e = MakeOwned<SignalKind>(n, &handedOver);
        ASSERT_TRUE(e);
        zel::ComPtr<IZelEnumInternal> internal;
        ASSERT_EQ(S_OK, e.As(IID_IZelEnumInternal, &internal));
        Signals got(3);
        ULONG fetched = 0;
        // The result is not checked because it differs between the rounds: S_FALSE for 0 records,
        // S_OK for 5.
        e->RemNext(3, got.data(), &fetched);
        EXPECT_EQ(S_OK, e->Filter(2));

        ULONG count = 0xDEADBEEF;
        void* first = nullptr;
        EXPECT_EQ(S_OK, internal->GetElements(&count, &first));
        EXPECT_EQ(static_cast<ULONG>(n), count);
        // Holds for the empty enumerator too, whose array has an address though it has no records.
        EXPECT_NE(nullptr, first);
        EXPECT_EQ(static_cast<void*>(handedOver), first);  // no copy was made
        // Both outputs are optional, which the clone test uses to ask for the pointer alone.
        EXPECT_EQ(S_OK, internal->GetElements(nullptr, nullptr));
    }
}

// The clone takes over the source's position: after two records are fetched, both stand on record
// 2 and each must hand out 2, 3 and 4 by itself.
TEST(EnumCursor, CloneAfterPartialFetchIsIndependent) {
    auto source = MakeOwned<SignalKind>(5);
    ASSERT_TRUE(source);
    Signals head(2);
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, source->RemNext(2, head.data(), &fetched));
    ASSERT_EQ(S_OK, source->Filter(4));

    zel::ComPtr<IEnumZelIOSignal> clone;
    ASSERT_EQ(S_OK, source->Clone(clone.put()));
    ASSERT_TRUE(clone);
    EXPECT_NE(source.get(), clone.get());

    Signals fromClone(10);
    EXPECT_EQ(S_FALSE, clone->RemNext(10, fromClone.data(), &fetched));
    EXPECT_EQ(3u, fetched);
    ExpectSignals(fromClone, 3, 2, "clone");

    // The source's cursor did not move, and both hand out equal records with their own strings.
    Signals fromSource(3);
    // Exactly the three remaining records are asked for, so this gives S_OK where the clone's
    // request for ten gave S_FALSE.
    EXPECT_EQ(S_OK, source->RemNext(3, fromSource.data(), &fetched));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(SameRecordApart<SignalKind>(fromSource[i], fromClone[i]));

    // The clone has its own array and starts unfiltered from its own first record.
    zel::ComPtr<IZelEnumInternal> si, ci;
    ASSERT_EQ(S_OK, source.As(IID_IZelEnumInternal, &si));
    ASSERT_EQ(S_OK, clone.As(IID_IZelEnumInternal, &ci));
    void* sFirst = nullptr;
    void* cFirst = nullptr;
    ULONG cCount = 0;
    si->GetElements(nullptr, &sFirst);
    ci->GetElements(&cCount, &cFirst);
    EXPECT_NE(sFirst, cFirst);
    EXPECT_EQ(5u, cCount);
    // Going back to record 0 shows that the clone holds all five records and not just the three
    // that were left when it was made.
    EXPECT_EQ(S_OK, clone->Reset());
    Signals all(5);
    EXPECT_EQ(S_OK, clone->RemNext(5, all.data(), &fetched));
    ExpectSignals(all, 5, 0, "clone from its start");
}

TEST(EnumCursor, CloneOutlivesItsSource) {
    for (int n : {0, 1, 5}) {
        SCOPED_TRACE(n);
        auto source = MakeOwned<SignalKind>(n);
        ASSERT_TRUE(source);
        zel::ComPtr<IEnumZelIOSignal> clone;
        ASSERT_EQ(S_OK, source->Clone(clone.put()));
        // Drops the source before the clone is read, so the clone cannot depend on memory that the
        // source frees.
        source.reset();
        Signals got(6);
        ULONG fetched = 0;
        // Six is more than the largest n, so each round ends in S_FALSE and the count alone shows
        // how many records there were.
        EXPECT_EQ(S_FALSE, clone->RemNext(6, got.data(), &fetched));
        EXPECT_EQ(static_cast<ULONG>(n), fetched);
        ExpectSignals(got, fetched, 0, "clone");
    }
}

// Every living enumerator holds one module lock count; a clone of a clone also keeps its source.
TEST(EnumCursor, ModuleLockFollowsEveryLivingEnumerator) {
    // Counts are compared with this starting value, as other objects may already hold the module.
    const LONG base = zel::ModuleLockCount();
    zel::ZelBusEnum* discarded = nullptr;
    ASSERT_EQ(S_OK, zel::ZelBusEnum::Create(&discarded));
    // The count rises on creation, before any interface pointer is taken, and falls again on a
    // plain delete.
    EXPECT_EQ(base + 1, zel::ModuleLockCount());
    delete discarded;
    EXPECT_EQ(base, zel::ModuleLockCount());

    auto decoded = MakeOwned<BusKind>(3);
    ASSERT_TRUE(decoded);
    zel::ComPtr<IEnumZelIOBus> first, second;
    ASSERT_EQ(S_OK, decoded->Clone(first.put()));
    ASSERT_EQ(S_OK, first->Clone(second.put()));
    EXPECT_EQ(base + 3, zel::ModuleLockCount());
    decoded.reset();
    first.reset();
    // The first clone lives on inside the second: its copy bit makes it the second's owner.
    EXPECT_EQ(base + 2, zel::ModuleLockCount());
    Records<BusKind> got(3);
    ULONG fetched = 0;
    EXPECT_EQ(S_OK, second->RemNext(3, got.data(), &fetched));
    // Releasing the second clone also releases the first, which it held as its owner, so the count
    // falls by two.
    second.reset();
    EXPECT_EQ(base, zel::ModuleLockCount());
}

// Records in the caller's array stay the caller's; the owner lives as long as the enumerator and
// is passed on to clones.
TEST(EnumCursor, NoCopyKeepsTheOwnerAliveThroughClones) {
    // The owner and the records are declared before the enumerators and so are destroyed after
    // them, which the borrowed array needs.
    CountingOwner owner;
    Records<UnitKind> mine(4);
    mine.FillAll();
    zel::ZelUnitEnum* e = nullptr;
    ASSERT_EQ(S_OK, zel::ZelUnitEnum::Create(&e));
    // The end pointer is one past the last record. With the no-copy flag the enumerator reads the
    // array in place and takes one reference on the owner.
    ASSERT_EQ(S_OK, e->InitRange(mine.data(), mine.data() + 4, &owner, EnumFlag_NoCopy));
    EXPECT_EQ(1, owner.refs);
    zel::ComPtr<IEnumZelIOUnit> source;
    // From here on the reference in source keeps the enumerator alive, and e must not be deleted.
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IEnumZelIOUnit, source.put_void()));

    zel::ComPtr<IEnumZelIOUnit> clone;
    ASSERT_EQ(S_OK, source->Clone(clone.put()));
    EXPECT_EQ(2, owner.refs);
    source.reset();
    // The source gave back its reference, and the clone's own one still protects the array it
    // reads below.
    EXPECT_EQ(1, owner.refs);
    Records<UnitKind> got(4);
    ULONG fetched = 0;
    EXPECT_EQ(S_OK, clone->RemNext(4, got.data(), &fetched));
    // The array is shared, but each fetched record still gets its own strings.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(SameRecordApart<UnitKind>(mine[i], got[i]));
    clone.reset();
    EXPECT_EQ(0, owner.refs);
}

// With the object's lock around the cursor, two threads sharing one enumerator get every record
// exactly once between them.
TEST(EnumCursor, TwoThreadsFetchEveryRecordOnce) {
    constexpr int kRecords = 20000;
    auto e = MakeOwned<SignalKind>(kRecords);
    ASSERT_TRUE(e);
    std::vector<ULONG> seen[2];
    // Each thread has its own buffer and result list, so the enumerator is the only thing they
    // share.
    auto fetchAll = [&e](std::vector<ULONG>* out, ULONG batch) {
        Signals got(batch);
        ULONG fetched = 0;
        HRESULT hr;
        // The records are stored before the result is tested, because the last call can bring some
        // along with S_FALSE: a batch of 3 with two records left returns those two.
        do {
            hr = e->RemNext(batch, got.data(), &fetched);
            for (ULONG i = 0; i < fetched; ++i)
                out->push_back(got[i].signalValue.value.digital - 0xA5000000u);
            // The next fetch overwrites the records, and the strings they still held would be
            // lost.
            got.FreeStrings();
        } while (hr == S_OK);
    };
    // Batches of 1 and 3 make the threads move the cursor by different steps. Both are joined
    // before their lists are read.
    std::thread a(fetchAll, &seen[0], 1);
    std::thread b(fetchAll, &seen[1], 3);
    a.join();
    b.join();
    std::vector<ULONG> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    // The size is checked first, which keeps the index below in range. With the right size, a
    // record fetched twice means another is missing, and the sorted list then differs from 0, 1, 2
    // and so on at some place.
    ASSERT_EQ(static_cast<size_t>(kRecords), all.size());
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(static_cast<ULONG>(i), all[i]);
}

}  // namespace
