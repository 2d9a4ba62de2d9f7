#include "tools/zelio/Watch.h"

#include "service/types/ZelIOWriteWatch.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/SignalFilter.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace zelio {
namespace {

struct WatchArgs {
    SignalFilterOptions first, second;
    long long count = -1;  // changes; -1 for no limit
    double duration = -1;  // seconds; negative for no limit
};

// The sink of one controller's watch: writes every record it is given and counts the changes.
// The controller's run stops the watch before the writer goes.
class PrintingSink final : public zel::client::Object<IZelIOWatchSink> {
  public:
    PrintingSink(RecordWriter& writer, std::string label, long long limit)
        : writer_(writer), label_(std::move(label)), limit_(limit) {}

    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* batch) override {
        if (FAILED(batch->status)) {
            const std::string text = zel::client::ToUtf8(batch->errorText);
            std::fprintf(stderr,
                         "zelio: %s%swatch interrupted: %s (%s); waiting for the controller\n",
                         label_.c_str(), label_.empty() ? "" : ": ", text.c_str(),
                         zel::client::DescribeResult(batch->status).c_str());
            return S_OK;
        }
        ULONG n = batch->count;
        std::lock_guard guard(m_);
        if (!batch->full && limit_ >= 0)
            n = static_cast<ULONG>(std::min<long long>(n, limit_ - changes_));
        if (n > 0) writer_.WritePage(label_, batch->signals, n);
        if (batch->full) writer_.Flush();
        if (!batch->full) changes_ += n;
        if (limit_ >= 0 && changes_ >= limit_) done_.notify_all();
        return S_OK;
    }

    // Waits until the count is reached, the time is up or Ctrl+C.
    void Wait(double seconds) {
        const auto until =
            seconds < 0 ? std::chrono::steady_clock::time_point::max()
                        : std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        std::unique_lock guard(m_);
        while (!Interrupted() && !(limit_ >= 0 && changes_ >= limit_) &&
               std::chrono::steady_clock::now() < until)
            done_.wait_for(guard, std::chrono::milliseconds(50));
    }
    long long changes() {
        std::lock_guard guard(m_);
        return changes_;
    }

  private:
    RecordWriter& writer_;
    std::string label_;
    long long limit_;
    std::mutex m_;
    std::condition_variable done_;
    long long changes_ = 0;
};

Command WatchCommand() {
    return {"watch",
            "show the watched signals, then one line per change (until Ctrl+C, --count or "
            "--duration)",
            [](CLI::App& cmd) -> Runner {
                auto args = std::make_shared<WatchArgs>();
                args->first.Add(cmd, false);
                args->second.Add(cmd, true);
                cmd.add_option("--count", args->count, "stop after this many changes")
                    ->type_name("N")
                    ->check(CLI::NonNegativeNumber.description(""));
                cmd.add_option("--duration", args->duration, "stop after this many seconds")
                    ->type_name("SECONDS")
                    ->check(CLI::NonNegativeNumber.description(""));
                return [args](const Context& ctx) {
                    zel::client::SignalFilter first, second;
                    if (auto err = args->first.Build(&first); !err.empty())
                        throw CLI::ValidationError(err);
                    if (auto err = args->second.Build(&second); !err.empty())
                        throw CLI::ValidationError(err);
                    zel::client::FilterStrings keep1, keep2;
                    const ZelIOSignalSearchProperties f1 = zel::client::Properties(first, &keep1);
                    const ZelIOSignalSearchProperties f2 = zel::client::Properties(second, &keep2);
                    // A line per change: JSON goes out one object per line.
                    OutputOptions output = ctx.Output(false);
                    if (output.format == Format::Json) output.format = Format::Ndjson;
                    RecordWriter writer(stdout, output);
                    CatchInterrupts();
                    const int status = ctx.ForEach([&](Session& session, const Target& target) {
                        zel::ComPtr<IZelIOWatch> watching;
                        HRESULT hr =
                            session.system()->QueryInterface(IID_IZelIOWatch, watching.put_void());
                        if (FAILED(hr)) return Outcome::Failed(hr, "watching");
                        const auto sink = zel::client::Make<PrintingSink>(
                            writer, ctx.several() ? target.label : "", args->count);
                        ULONG cookie = 0;
                        hr = watching->StartWatch(f1, f2, sink.get(), &cookie);
                        if (FAILED(hr)) return Outcome::Failed(hr, "watching");
                        sink->Wait(args->duration);
                        watching->StopWatch(cookie);
                        Outcome out;
                        out.interrupted = Interrupted();
                        return out;
                    });
                    writer.Finish();
                    return status;
                };
            }};
}

}  // namespace

std::vector<Command> WatchCommands() {
    return {WatchCommand()};
}

}  // namespace zelio
