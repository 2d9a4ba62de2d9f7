// Searches the IO signals of a controller through the automation object model.
//   cscript //nologo automation_search.js [/NAME/IOSYSTEM]

// The asynchronous count's callback: it runs once, inside Wait.
function counted(result, code, text) {
    if (code == 0)
        WScript.Echo("counted asynchronously: " + result);
    else
        WScript.Echo("failed: " + text);
}

// The watch's callback: the full set first, then the changes, each inside Wait. It stops its
// own watch once it has seen the lamp come on.
var batches = 0;
function seen(batch, code, text) {
    ++batches;
    if (code != 0) {
        WScript.Echo("watch interrupted: " + text);
        return;
    }
    if (batch.Full) WScript.Echo("watching " + batch.Count + " signals");
    for (var e = new Enumerator(batch); !e.atEnd(); e.moveNext()) {
        var s = e.item();
        if (batch.Full) {
            WScript.Echo("  " + s.Name + " = " + s.Value);
        } else {
            WScript.Echo("changed: " + s.Name + " = " + s.Value);
            if (s.Name == "do_lamp_fault" && s.Value == 1) io.StopWatch(batch.Cookie);
        }
    }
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

// Writing one signal and reading it back; a refusal raises the controller's code and text.
io.WriteSignal("ao_belt_speed_ref", 0.75);
WScript.Echo("ao_belt_speed_ref reads " + io.ReadSignal("ao_belt_speed_ref").Value);
try {
    io.WriteSignal("di_spare", 1);
} catch (err) {
    WScript.Echo("refused " + (err.number >>> 0).toString(16).toUpperCase() + ": " + err.description);
}

// Watching the lamps: the full set arrives in a Wait, then the lamp is switched on, and Wait
// returns once the callback has stopped the watch.
io.WriteSignal("do_lamp_fault", 0);
var cookie = io.Watch(seen, "do_lamp_*");
for (var i = 0; i < 100 && batches == 0; i++) io.Wait(100);
io.WriteSignal("do_lamp_fault", 1);
if (!io.Wait(10000)) io.StopWatch(cookie);
WScript.Echo("done");
