// The automation object model from JScript: new Enumerator, Item, counts against the custom
// interfaces' figures, errors in catch, a function called once in Wait, writing and reading one
// signal, and a watch whose function runs in Wait until it is stopped.
//   cscript //nologo automation.js URL name=count...
var checks = 0, failures = 0;
function check(ok, what) {
    checks++;
    if (!ok) {
        failures++;
        WScript.Echo("FAIL " + what);
    }
}
function hex(n) {
    return (n >>> 0).toString(16).toUpperCase();
}
// Runs f, which must throw number with a description and the source.
function throws(number, what, f) {
    try {
        f();
        check(false, what + ": nothing thrown");
    } catch (e) {
        check((e.number >>> 0) == number, what + ": " + hex(e.number) + ", expected " + hex(number));
        check(e.description.length > 0, what + ": no description");
    }
}

try {
    var url = WScript.Arguments(0);
    // A first line at once: the test tells a host that never ran the script from one that
    // stalled.
    WScript.Echo("started " + url);
    var expect = {};
    for (var i = 1; i < WScript.Arguments.length; i++) {
        var pair = WScript.Arguments(i).split("=");
        expect[pair[0]] = parseInt(pair[1], 10);
    }

    var io = new ActiveXObject("ZelIOSystem.Automation");
    io.Init(url);
    check(io.Url == url, "Url " + io.Url);

    var all = io.Signals();
    check(all.Count == expect.signals && io.CountSignals() == all.Count, "Signals() " + all.Count);

    var c = io.Signals("di_*"), n = 0;
    check(c.Count == expect.di && io.CountSignals("di_*") == c.Count, "Signals(di_*) " + c.Count);
    for (var e = new Enumerator(c); !e.atEnd(); e.moveNext()) {
        var s = e.item();
        n++;
        check(s.Name.substr(0, 3).toLowerCase() == "di_" && s.Type == "DI", "Enumerator: " + s.Name);
        check(typeof s.Value == "number" && typeof s.TimeMs == "number", s.Name + ": value or TimeMs");
        // The engine turns a date into whole seconds.
        check(Math.abs(new Date(s.Time).getTime() - s.TimeMs) <= 500,
              s.Name + ": Time " + s.Time + " vs TimeMs " + s.TimeMs);
    }
    check(n == c.Count, "Enumerator saw " + n + " of " + c.Count);
    check(c.Item(1).Name == c(1).Name, "Item(1) and c(1)");
    check(c.Item(c.Item(c.Count).Name).Name == c.Item(c.Count).Name, "Item by name");

    var f = io.NewSignalFilter();
    f.Types = "AI,AO";
    check(io.Signals(f).Count == expect.analog && io.CountSignals(f) == expect.analog, "analog signals");
    var f2 = io.NewSignalFilter();
    f2.Name = "*_s*";
    check(io.Signals("d?_*", f2).Count == expect.two && io.CountSignals("d?_*", f2) == expect.two,
          "two filters");
    var blocked = io.NewSignalFilter();
    blocked.Blocked = true;
    var ex = io.SignalsEx(blocked);
    check(ex.Count == expect.blocked, "blocked signals " + ex.Count);
    for (var e = new Enumerator(ex); !e.atEnd(); e.moveNext())
        check(e.item().Blocked === true, e.item().Name + " is not blocked");
    check(io.IsAnySignalBlocked() === (expect.blocked > 0), "IsAnySignalBlocked");

    var units = io.Units(), u = io.NewUnitFilter();
    check(units.Count == expect.units && io.CountUnits() == units.Count, "Units " + units.Count);
    u.Name = units.Item(1).Name;
    check(io.Units(u).Count == 1 && io.CountUnits(u) == 1, "Units(filter)");
    var buses = io.Buses();
    check(buses.Count == expect.buses && io.CountBuses() == buses.Count, "Buses " + buses.Count);
    check(io.Buses(buses.Item(1).Name).Item(1).Name == buses.Item(1).Name, "Buses(name)");

    // An asynchronous search: the function runs once, inside Wait.
    var calls = 0, result = null, code = -1, text = null;
    io.SignalsAsync(function (r, c, t) { calls++; result = r; code = c; text = t; }, "di_*");
    check(io.Wait(20000) === true, "Wait did not see the search end");
    check(calls == 1 && code == 0 && text == "", "callback: " + calls + " calls, code " + code);
    check(result.Count == expect.di, "callback result " + result.Count);
    check(io.Wait(0) === true && calls == 1, "callback ran again");
    var counted = null;
    io.CountUnitsAsync(function (r) { counted = r; });
    check(io.Wait(20000) === true && counted == expect.units, "CountUnitsAsync " + counted);

    // Errors reach catch with their number and description.
    throws(0x8002000B, "Item(0)", function () { c.Item(0); });
    throws(0x8002000B, "Item(unknown name)", function () { c.Item("no such signal"); });
    throws(0x80020005, "Signals(1.5)", function () { io.Signals(1.5); });
    throws(0x80020005, "Buses(unit filter)", function () { io.Buses(io.NewUnitFilter()); });
    throws(0x80070057, "Types = \"XX\"", function () { f.Types = "XX"; });
    throws(0x80020005, "a callback that is no function", function () { io.SignalsAsync(5); });
    var io2 = new ActiveXObject("ZelIOSystem.Automation");
    throws(0x80004004, "Signals before Init", function () { io2.Signals(); });
    throws(0x80070057, "Init(malformed URL)", function () { io2.Init("/sim/"); });
    check(io2.LastError.indexOf("url") >= 0, "LastError " + io2.LastError);
    var io3 = new ActiveXObject("ZelIOSystem.Automation");
    try {
        io3.Init("/nosuch/IOSYSTEM");
        check(false, "Init(unknown controller) threw nothing");
    } catch (e) {
        check(e.description.length > 0 && io3.LastError == e.description, "unknown controller: " + e.description);
    }
    var down = new ActiveXObject("ZelIOSystem.Automation");
    down.Timeout = 2000;
    down.Init("/down/IOSYSTEM");
    try {
        down.Units();
        check(false, "a stopped controller threw nothing");
    } catch (e) {
        check(e.description.length > 0, "stopped controller: no description");
    }

    // Writing and reading one signal; a refusal throws the controller's code and text.
    io.WriteSignal("do_lamp_fault", true);
    var read = io.ReadSignal("do_lamp_fault");
    check(read.Value === 1 && read.Type == "DO" && read.Unit == "Panel", "ReadSignal " + read.Value);
    io.WriteSignal("ao_belt_speed_ref", 0.75);
    check(io.ReadSignal("ao_belt_speed_ref").Value === 0.75, "an analog value written");
    io.WriteSignal("ao_belt_speed_ref", 0.5);
    throws(0x80040201, "WriteSignal(unknown signal)", function () { io.WriteSignal("no_such_signal", 1); });
    throws(0x80040202, "WriteSignal without remote access", function () { io.WriteSignal("go_program_select", 1); });
    throws(0x80040203, "WriteSignal(an input not blocked)", function () { io.WriteSignal("di_spare", 1); });
    throws(0x80040204, "WriteSignal(2 to a digital signal)", function () { io.WriteSignal("do_lamp_fault", 2); });
    throws(0x80020005, "WriteSignal(a text)", function () { io.WriteSignal("do_lamp_fault", "on"); });
    throws(0x80040201, "ReadSignal(unknown signal)", function () { io.ReadSignal("no_such_signal"); });

    // A watch: the full set, then changes, each inside Wait; nothing after StopWatch.
    io.WriteSignal("do_lamp_fault", 0);
    var seen = [], cookie = 0, offered = true;
    var watcher = function (batch, code, text) {
        var d = {code: code, full: false, values: {}};
        if (code == 0) {
            d.full = batch.Full;
            d.cookie = batch.Cookie;
            for (var e = new Enumerator(batch); !e.atEnd(); e.moveNext())
                d.values[e.item().Name] = e.item().Value;
        }
        seen.push(d);
    };
    try {
        cookie = io.Watch(watcher, "do_lamp_*");
    } catch (e) {
        if ((e.number >>> 0) != 0x80004001 || url == "/sim/IOSYSTEM") throw e;
        offered = false;
        WScript.Echo("watch: not offered over " + url);
    }
    if (offered) {
        check(io.Wait(300) === false, "Wait returned true with a watch outstanding");
        check(seen.length == 1 && seen[0].full && seen[0].cookie == cookie, "full set: " + seen.length);
        check(seen[0].values["do_lamp_fault"] === 0 && "do_lamp_ready" in seen[0].values, "full set's values");
        io.WriteSignal("do_lamp_fault", 1);
        for (var i = 0; i < 200 && seen[seen.length - 1].values["do_lamp_fault"] !== 1; i++) io.Wait(50);
        check(seen.length >= 2 && !seen[seen.length - 1].full, "the change did not arrive");
        check(seen[seen.length - 1].values["do_lamp_fault"] === 1, "the change's value");
        io.StopWatch(cookie);
        var calls = seen.length;
        io.WriteSignal("do_lamp_fault", 0);
        check(io.Wait(200) === true && seen.length == calls, "a delivery after StopWatch");
        throws(0x80070057, "StopWatch of a stopped watch", function () { io.StopWatch(cookie); });
        // A function may stop its own watch: Wait without a timeout then returns.
        var stops = 0;
        io.Watch(function (batch) { stops++; io.StopWatch(batch.Cookie); }, "do_lamp_*");
        check(io.Wait() === true && stops == 1, "a watch stopped in its function: " + stops);
    }
    throws(0x80020005, "Watch(a callback that is no function)", function () { io.Watch(5); });
} catch (e) {
    check(false, "uncaught " + hex(e.number) + " " + e.description);
}
WScript.Echo("done " + checks + " checks, " + failures + " failed");
