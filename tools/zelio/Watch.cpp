/*
 * Streams signal changes from one or more controllers to standard output until a limit is reached.
 * Each controller's run has a Printer: the watch calls On with batches, while the run itself sits
 * in Wait until the count, the duration or Ctrl+C ends it. changes_ links the two, guarded by m_,
 * with done_ as the wake-up. The Printers share one RecordWriter, which is finished once ForEach
 * has returned. A run must stop its watch before its Printer goes, since the callback holds a
 * reference to it.
 */
#include "tools/zelio/Watch.h"

#include "tools/zelio/Records.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/SignalFilter.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace zelio {
namespace {

namespace zc = zel::client;

struct WatchArgs {
    SignalFilterOptions first, second;
    // Counted for each controller apart, as each has its own Printer: --changes 5 on two
    // controllers can give ten change records.
    long long changes = -1;  // -1 for no limit
    double duration = -1;    // seconds; negative for no limit
};

const char* KindName(zc::WatchBatch::Kind kind) {
    switch (kind) {
        case zc::WatchBatch::Kind::Full:
            return "full";
        case zc::WatchBatch::Kind::Change:
            return "change";
        case zc::WatchBatch::Kind::Resumed:
            return "resumed";
        case zc::WatchBatch::Kind::Interrupted:
            break;
    }
    return "interrupted";
}

// One controller's watch: writes every batch it is given, each record with the batch's kind, and
// counts the changes. The controller's run stops the watch before the writer goes.
class Printer {
  public:
    // The record label is left empty for a single controller, while the messages on standard error
    // take the name from target_.
    Printer(RecordWriter& writer, const Target& target, bool several, long long limit)
        : writer_(writer), target_(target), label_(several ? target.label : ""), limit_(limit) {}

    void On(const zc::WatchBatch& batch) {
        if (batch.kind == zc::WatchBatch::Kind::Interrupted) {
            std::fprintf(
                stderr, "zelio: %s: watch interrupted: %s; result %s; waiting for the controller\n",
                target_.label.c_str(), ForPeople(batch.error.text, target_).c_str(),
                zc::DescribeResult(batch.error.hr).c_str());
            return;
        }
        const bool change = batch.kind == zc::WatchBatch::Kind::Change;
        std::lock_guard guard(m_);
        size_t n = batch.signals.size();
        // Cuts a batch to what the limit leaves: with limit 5 and 3 counted, a batch of 4 gives 2
        // records. changes_ thus never passes limit_, and the difference cannot go below zero.
        // Full and resumed batches are neither cut nor counted.
        if (change && limit_ >= 0)
            n = static_cast<size_t>(std::min<long long>(n, limit_ - changes_));
        records_.clear();
        for (size_t i = 0; i < n; ++i)
            records_.push_back({KindName(batch.kind), batch.coalesced, batch.signals[i]});
        // A change batch that comes after the limit is cut to nothing and must write no page.
        if (n > 0) writer_.WritePage(label_, records_.data(), n);
        if (!change) writer_.Flush();  // the whole set shows before the changes trickle in
        if (batch.kind == zc::WatchBatch::Kind::Resumed)
            std::fprintf(stderr, "zelio: %s: watch resumed: %zu signals sent again\n",
                         target_.label.c_str(), batch.signals.size());
        if (change) changes_ += static_cast<long long>(n);
        if (limit_ >= 0 && changes_ >= limit_) done_.notify_all();
    }

    // Waits until the changes are counted, the time is up or Ctrl+C.
    void Wait(double seconds) {
        // A negative duration becomes the clock's last moment, so the loop needs one time test for
        // both cases.
        const auto until =
            seconds < 0 ? std::chrono::steady_clock::time_point::max()
                        : std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        std::unique_lock guard(m_);
        // Ctrl+C shows only in Interrupted() and does not signal done_, so the wait is cut into
        // slices of 50 ms to notice it. wait_for gives up the lock meanwhile, which lets On write
        // and count.
        while (!Interrupted() && !(limit_ >= 0 && changes_ >= limit_) &&
               std::chrono::steady_clock::now() < until)
            done_.wait_for(guard, std::chrono::milliseconds(50));
    }

  private:
    RecordWriter& writer_;
    const Target& target_;
    std::string label_;  // the records' controller column
    long long limit_;
    std::mutex m_;
    std::condition_variable done_;
    long long changes_ = 0;
    std::vector<WatchRecord> records_;
};

Command WatchCommand() {
    return {"watch",
            "show the watched signals, then one record per change (until Ctrl+C, --changes or "
            "--duration); each record says its kind: full, change or resumed",
            [](CLI::App& cmd) -> Runner {
                auto args = std::make_shared<WatchArgs>();
                args->first.Add(cmd, false);
                args->second.Add(cmd, true);
                cmd.add_option("--changes", args->changes, "stop after this many changed records")
                    ->type_name("N")
                    ->check(CLI::NonNegativeNumber.description(""));
                cmd.add_option("--duration", args->duration, "stop after this many seconds")
                    ->type_name("SECONDS")
                    ->check(CLI::NonNegativeNumber.description(""));
                return [args](const Context& ctx) {
                    zc::SignalFilter first, second;
                    // Bad filter words are found here, before any controller is asked, and leave
                    // the runner as a CLI11 validation error.
                    if (auto err = args->first.Build(&first); !err.empty())
                        throw CLI::ValidationError(err);
                    if (auto err = args->second.Build(&second); !err.empty())
                        throw CLI::ValidationError(err);
                    OutputOptions output = ctx.Output();
                    output.steady = true;
                    RecordWriter writer(stdout, output);
                    CatchInterrupts();
                    const int status = ctx.ForEach(
                        [&](Session& session, const Target& target) {
                            // Declared before watch, so it is destroyed after it, on the early
                            // return as well.
                            Printer printer(writer, target, ctx.several(), args->changes);
                            zc::Result<zc::Watch> watch = session.io().Watch(
                                first, second,
                                [&printer](const zc::WatchBatch& b) { printer.On(b); }, ctx.Call());
                            if (!watch) return Outcome::Failed(watch.hr(), "watching");
                            printer.Wait(args->duration);
                            (void)watch->Stop();
                            Outcome out;
                            // Tells ForEach that Ctrl+C was pressed; a run that ended by its count
                            // or duration alone leaves this false.
                            out.interrupted = Interrupted();
                            return out;
                        },
                        nullptr);
                    writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

}  // namespace

std::vector<Command> WatchCommands() {
    return {WatchCommand()};
}

}  // namespace zelio
