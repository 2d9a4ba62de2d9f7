// The automation scripts in Wine's own script host (cscript), a client nobody here wrote,
// against the registered DLLs: on the embedded controller and on zelio-sim over loopback. The
// counts the scripts expect come from the same searches made here through the custom
// interfaces. A script passes when it prints its closing "done" line and no "FAIL" line: the
// host ends a script silently, with status 0, at an error nobody catches.
#include "service/types/ZelIOSystem.h"
#include "tests/e2e/SimProcess.h"
#include "tests/module/ModuleExports.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZEL_SCRIPTS_DIR
#error "ZEL_SCRIPTS_DIR names the folder of the scripts (a Windows path)"
#endif
#ifndef ZEL_EXAMPLES_DIR
#error "ZEL_EXAMPLES_DIR names the folder of the examples (a Windows path)"
#endif
#ifndef ZEL_DOCS_DIR
#error "ZEL_DOCS_DIR names the folder of the docs (a Windows path)"
#endif

namespace {

using zel::ComPtr;
using zel::e2e::ProgramDir;
using zel::e2e::SimProcess;

// What a program wrote (standard error included) and how it ended.
struct Run {
    std::string out;
    DWORD code = 0;
    bool ended = true;  // false: still running at the limit, and stopped
};

// Runs cmd for at most limitMs: a script host that hangs ends as a failure that shows what it
// wrote, not as the whole test's timeout with nothing to go on.
Run RunOnce(std::string cmd, DWORD limitMs) {
    Run run;
    void* process = nullptr;
    void* read = nullptr;
    std::string why;
    if (!zel::e2e::StartPiped(std::move(cmd), &process, &read, &why)) {
        run.out = why;
        run.code = 1;
        return run;
    }
    const ULONGLONG start = GetTickCount64();
    char buffer[4096];
    for (bool exited = false;;) {
        DWORD avail = 0, n = 0;
        if (!PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr)) break;  // all written
        if (avail > 0) {
            if (!ReadFile(read, buffer, sizeof buffer, &n, nullptr)) break;
            run.out.append(buffer, n);
            continue;
        }
        if (exited) break;  // ended, and nothing more is waiting
        exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        if (!exited && GetTickCount64() - start > limitMs) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
            run.ended = false;
            exited = true;
        }
        if (!exited) Sleep(10);
    }
    CloseHandle(read);
    GetExitCodeProcess(process, &run.code);
    CloseHandle(process);
    std::string clean;
    for (char c : run.out)
        if (c != '\r') clean += c;
    run.out = std::move(clean);
    return run;
}

// The output of a program; its exit code in *code. Under load Wine now and then fails to start a
// program (status 1, or no progress, with nothing written): such a run is made once more, and
// said so. A program that wrote anything is never run again.
std::string RunProgram(const std::string& cmd, DWORD* code) {
    constexpr DWORD kLimitMs = 60000;
    // Where a stalled case stood shows in the test's output.
    std::printf("running %s\n", cmd.c_str());
    std::fflush(stdout);
    Run run = RunOnce(cmd, kLimitMs);
    std::string note;
    if (run.out.empty() && (!run.ended || run.code == 1)) {
        note = "(the first run wrote nothing and " +
               std::string(run.ended ? "ended with status 1" : "did not end within 60 s") +
               "; run once more)\n";
        std::printf("%s", note.c_str());
        std::fflush(stdout);
        run = RunOnce(cmd, kLimitMs);
    }
    *code = run.code;
    if (!run.ended) run.out += "\n(still running after 60 s: stopped)\n";
    return note + run.out;
}

std::string Cscript() {
    char dir[MAX_PATH];
    const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir, n) + "\\cscript.exe";
}

bool HasLine(const std::string& out, const std::string& start) {
    return out.rfind(start, 0) == 0 || out.find("\n" + start) != std::string::npos;
}

zel::Bstr B(const char* s) {
    return zeltest::Bstr(s);
}

ZelIOSignalSearchProperties ByName(BSTR pattern) {
    ZelIOSignalSearchProperties f{};
    f.method = 0x01;
    f.name = pattern;
    return f;
}

// The counts of the searches the scripts make, through the custom interfaces.
std::vector<std::string> Expected(const char* url) {
    ComPtr<IZelIOSystem> io;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IZelIOSystem, io.put_void()));
    if (!io) return {};
    EXPECT_EQ(S_OK, io->Init(B(url).get()));
    auto signals = zeltest::Query<IZelIOSignalSearch>(io.get(), IID_IZelIOSignalSearch);
    auto units = zeltest::Query<IZelIOUnitSearch>(io.get(), IID_IZelIOUnitSearch);
    auto buses = zeltest::Query<IZelIOBusSearch>(io.get(), IID_IZelIOBusSearch);
    auto count = [&](const ZelIOSignalSearchProperties& f1, const ZelIOSignalSearchProperties& f2) {
        ZelRetrievalParams rp{};
        rp.noOfElts = RetrieveNoElts;
        ComPtr<IEnumZelIOSignal> e;
        EXPECT_EQ(S_OK, signals->SearchSignals2(nullptr, f1, f2, &rp, e.put()));
        return std::to_string(rp.noOfElts);
    };
    const zel::Bstr di = B("di_*"), d = B("d?_*"), s = B("*_s*");
    ZelIOSignalSearchProperties none{}, analog{}, blocked{};
    analog.method = 0x02;
    analog.type = ZelIOSignalType_AI | ZelIOSignalType_AO;
    blocked.method = 0x20;
    blocked.blocked = 1;
    ZelRetrievalParams rp{};
    rp.noOfElts = RetrieveNoElts;
    ComPtr<IEnumZelIOUnit> ue;
    EXPECT_EQ(S_OK, units->SearchUnits(nullptr, ZelIOUnitSearchProperties{}, &rp, ue.put()));
    const std::string unitCount = std::to_string(rp.noOfElts);
    rp = ZelRetrievalParams{};
    rp.noOfElts = RetrieveNoElts;
    ComPtr<IEnumZelIOBus> be;
    EXPECT_EQ(S_OK, buses->SearchBuses(nullptr, ZelIOBusSearchProperties{}, &rp, be.put()));
    return {"signals=" + count(none, none),        "di=" + count(ByName(di.get()), none),
            "analog=" + count(analog, none),       "two=" + count(ByName(d.get()), ByName(s.get())),
            "blocked=" + count(blocked, none),     "units=" + unitCount,
            "buses=" + std::to_string(rp.noOfElts)};
}

class Scripts : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        for (const char* m : {"ZelIOSystem.dll", "ZelConnection.dll"}) {
            const auto exports = zeltest::LoadModuleExports((ProgramDir() + "\\" + m).c_str());
            ASSERT_TRUE(exports.DllRegisterServer);
            ASSERT_EQ(S_OK, exports.DllRegisterServer()) << m;
        }
        sim_ = new SimProcess;
        std::string why;
        ASSERT_TRUE(sim_->Start({}, 0, &why)) << why;
        // Nothing listens on port 1: a controller that is not running.
        const std::string controllers = "cell1=" + sim_->Endpoint() + ";down=tcp://127.0.0.1:1";
        SetEnvironmentVariableA("ZELIO_CONTROLLERS", controllers.c_str());
    }
    static void TearDownTestSuite() {
        delete sim_;
        SetEnvironmentVariableA("ZELIO_CONTROLLERS", nullptr);
        CoUninitialize();
    }

    // Runs file with the URL and the expected counts.
    static void RunScript(const std::string& file, const char* url) {
        std::string cmd = "\"" + Cscript() + "\" //nologo \"" + file + "\" " + url;
        for (const std::string& e : Expected(url)) cmd += " " + e;
        DWORD code = 0;
        const std::string out = RunProgram(cmd, &code);
        EXPECT_FALSE(HasLine(out, "FAIL")) << out;
        EXPECT_TRUE(HasLine(out, "done ")) << "the script stopped early:\n" << out;
    }

    static inline SimProcess* sim_ = nullptr;
};

TEST_P(Scripts, VBScript) {
    RunScript(ZEL_SCRIPTS_DIR "\\automation.vbs", GetParam());
}

TEST_P(Scripts, JScript) {
    RunScript(ZEL_SCRIPTS_DIR "\\automation.js", GetParam());
}

// The examples print what they found: the same figures, in the lines they promise, then the
// value they wrote read back, the controller's refusal, and the watch's full set and change.
TEST_P(Scripts, Examples) {
    std::map<std::string, std::string> expect;
    for (const std::string& e : Expected(GetParam())) {
        const auto eq = e.find('=');
        expect[e.substr(0, eq)] = e.substr(eq + 1);
    }
    for (const char* example : {"automation_search.vbs", "automation_search.js"}) {
        SCOPED_TRACE(example);
        DWORD code = 0;
        const std::string out =
            RunProgram("\"" + Cscript() + "\" //nologo \"" ZEL_EXAMPLES_DIR "\\" + example + "\" " +
                           GetParam(),
                       &code);
        for (const std::string& line :
             {"signals: " + expect["signals"], "digital inputs: " + expect["di"],
              "analog signals: " + expect["analog"] + ", first ", std::string("error 8002000B: "),
              "counted asynchronously: " + expect["analog"],
              std::string("ao_belt_speed_ref reads 0.75"), std::string("refused 80040203: "),
              std::string("watching 2 signals"), std::string("changed: do_lamp_fault = 1"),
              std::string("done")})
            EXPECT_TRUE(HasLine(out, line)) << "no line \"" << line << "\" in:\n" << out;
    }
}

// A script of the docs as written: its language's extension, its text, the lines it promises.
struct DocScript {
    std::string extension, text;
    std::vector<std::string> prints;
};

// The fenced blocks of a page that the script host runs (vbscript, js), each with the lines its
// "prints:" comments promise.
std::vector<DocScript> ScriptsOf(const std::string& page) {
    std::vector<DocScript> out;
    std::istringstream lines(page);
    DocScript* open = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (open && line == "```") {
            open = nullptr;
        } else if (open) {
            open->text += line + "\r\n";
            for (const char* mark : {"' prints: ", "// prints: "})
                if (line.rfind(mark, 0) == 0)
                    open->prints.push_back(line.substr(std::strlen(mark)));
        } else if (line == "```vbscript" || line == "```js") {
            out.push_back({line == "```js" ? ".js" : ".vbs", {}, {}});
            open = &out.back();
        }
    }
    return out;
}

// The examples of docs/automation.md run as the page shows them (they use the embedded
// controller) and print what they promise.
TEST_P(Scripts, DocsExamplesAsWritten) {
    if (std::string(GetParam()) != "/sim/IOSYSTEM") GTEST_SKIP() << "the docs use /sim/IOSYSTEM";
    std::ifstream in(ZEL_DOCS_DIR "\\automation.md", std::ios::binary);
    ASSERT_TRUE(in) << "no " ZEL_DOCS_DIR "\\automation.md";
    std::ostringstream page;
    page << in.rdbuf();
    const std::vector<DocScript> scripts = ScriptsOf(page.str());
    ASSERT_GE(scripts.size(), 4u) << "the page lost its examples";
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
    for (size_t i = 0; i < scripts.size(); ++i) {
        const DocScript& s = scripts[i];
        SCOPED_TRACE("example " + std::to_string(i + 1) + "\n" + s.text);
        EXPECT_FALSE(s.prints.empty()) << "an example promises nothing";
        const std::string file =
            std::string(temp) + "zel-doc-example-" + std::to_string(i) + s.extension;
        std::ofstream(file, std::ios::binary) << s.text;
        DWORD code = 0;
        const std::string out =
            RunProgram("\"" + Cscript() + "\" //nologo \"" + file + "\"", &code);
        DeleteFileA(file.c_str());
        for (const std::string& line : s.prints)
            EXPECT_TRUE(HasLine(out, line)) << "no line \"" << line << "\" in:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Controllers, Scripts,
                         ::testing::Values("/sim/IOSYSTEM", "/cell1/IOSYSTEM"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "embedded" : "tcp");
                         });

}  // namespace
