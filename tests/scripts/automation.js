// The automation object model from JScript: new Enumerator, Item, counts against the custom
// interfaces' figures, errors in catch, and a function called once in Wait.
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
} catch (e) {
    check(false, "uncaught " + hex(e.number) + " " + e.description);
}
WScript.Echo("done " + checks + " checks, " + failures + " failed");
