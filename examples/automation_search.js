// Searches the IO signals of a controller through the automation object model.
//   cscript //nologo automation_search.js [/NAME/IOSYSTEM]

// The asynchronous count's callback: it runs once, inside Wait.
function counted(result, code, text) {
    if (code == 0)
        WScript.Echo("counted asynchronously: " + result);
    else
        WScript.Echo("failed: " + text);
}

var url = "/sim/IOSYSTEM";
if (WScript.Arguments.length > 0) url = WScript.Arguments(0);

var io = new ActiveXObject("ZelIOSystem.Automation");
io.Init(url);
WScript.Echo("signals: " + io.CountSignals());

var signals = io.Signals("di_*");
WScript.Echo("digital inputs: " + signals.Count);
for (var e = new Enumerator(signals); !e.atEnd(); e.moveNext()) {
    var s = e.item();
    WScript.Echo("  " + s.Name + " = " + s.Value + " at " + new Date(s.Time).toUTCString() + " (" + s.Quality + ")");
}

var f = io.NewSignalFilter();
f.Types = "AI,AO";
var analog = io.Signals(f);
WScript.Echo("analog signals: " + analog.Count + ", first " + analog.Item(1).Name + " = " + analog.Item(1).Value);

try {
    s = signals.Item(0);
} catch (err) {
    WScript.Echo("error " + (err.number >>> 0).toString(16).toUpperCase() + ": " + err.description);
}

io.CountSignalsAsync(counted, f);
io.Wait(10000);
WScript.Echo("done");
