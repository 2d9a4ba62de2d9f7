' The automation object model from VBScript: searches with filters, For Each, Item, counts
' against the custom interfaces' figures, errors in Err, a callback that runs once in Wait,
' writing and reading one signal, and a watch whose callback runs in Wait until it is stopped.
'   cscript //nologo automation.vbs URL name=count...
Option Explicit
On Error Resume Next

Dim checks, failures
checks = 0
failures = 0

Sub Check(ok, what)
    checks = checks + 1
    If Not ok Then
        failures = failures + 1
        WScript.Echo "FAIL " & what
    End If
End Sub

' The error of the statement before: its number and a description a person can act on.
Sub CheckError(number, what)
    Check Err.Number = number, what & ": Err.Number " & Hex(Err.Number) & ", expected " & Hex(number)
    Check Len(Err.Description) > 0, what & ": no description"
    Check Err.Source = "ZelIOSystem", what & ": source """ & Err.Source & """"
    Err.Clear
End Sub

Sub CheckNoError(what)
    Check Err.Number = 0, what & ": " & Hex(Err.Number) & " " & Err.Description
    Err.Clear
End Sub

' The completion of an asynchronous request, counted.
Class Completion
    Public Calls
    Public Result
    Public Code
    Public Text
    Public Default Function Done(r, c, t)
        Calls = Calls + 1
        Set Result = Nothing
        If IsObject(r) Then Set Result = r Else Result = r
        Code = c
        Text = t
    End Function
End Class

' The deliveries of a watch: how many, how many full sets, the last value of one signal. With
' StopIn set, the first delivery stops the watch through it.
Class Watcher
    ' One member a line: Wine's VBScript takes no lists here.
    Public Calls
    Public Fulls
    Public Records
    Public Cookie
    Public Code
    Public Watched
    Public LastValue
    Public StopIn
    Public Default Function Seen(batch, c, t)
        Dim r
        Calls = Calls + 1
        Code = c
        If c <> 0 Then Exit Function
        Cookie = batch.Cookie
        If batch.Full Then Fulls = Fulls + 1
        Records = batch.Count
        For Each r In batch
            If r.Name = Watched Then LastValue = r.Value
        Next
        If IsObject(StopIn) Then StopIn.StopWatch Cookie
    End Function
End Class

Function NewWatcher(watched)
    Dim w
    Set w = New Watcher
    w.Calls = 0
    w.Fulls = 0
    w.Watched = watched
    w.LastValue = -1
    Set NewWatcher = w
End Function

Function NewCompletion()
    Dim c
    Set c = New Completion
    c.Calls = 0
    Set NewCompletion = c
End Function

Dim url, expect, i, pair
url = WScript.Arguments(0)
' A first line at once: the test tells a host that never ran the script from one that stalled.
WScript.Echo "started " & url
Set expect = CreateObject("Scripting.Dictionary")
For i = 1 To WScript.Arguments.Count - 1
    pair = Split(WScript.Arguments(i), "=")
    expect(pair(0)) = CLng(pair(1))
Next

Dim io, c, s, n, all, f, f2, u, b, cb, blocked, found
Set io = CreateObject("ZelIOSystem.Automation")
CheckNoError "CreateObject"
io.Init url
CheckNoError "Init " & url
Check io.Url = url, "Url is """ & io.Url & """"
Check io.Timeout = 0, "Timeout starts at 0"
io.Timeout = 5000
Check io.Timeout = 5000, "Timeout keeps what was set"

' Every signal, and the count alone.
Set all = io.Signals()
CheckNoError "Signals()"
Check all.Count = expect("signals"), "Signals().Count " & all.Count
Check io.CountSignals() = expect("signals"), "CountSignals()"

' A name pattern given as a string; For Each sees every record once.
Set c = io.Signals("di_*")
CheckNoError "Signals(""di_*"")"
Check c.Count = expect("di"), "Signals(""di_*"").Count " & c.Count
Check io.CountSignals("di_*") = c.Count, "CountSignals(""di_*"")"
n = 0
For Each s In c
    n = n + 1
    Check LCase(Left(s.Name, 3)) = "di_", "For Each: " & s.Name & " does not match di_*"
    Check s.Type = "DI", "For Each: type " & s.Type
    Check TypeName(s.Value) = "Long", "digital value is a " & TypeName(s.Value)
    Check TypeName(s.Time) = "Date", "Time is a " & TypeName(s.Time)
    Check Year(s.Time) >= 2000, "Time " & s.Time
Next
CheckNoError "For Each"
Check n = c.Count, "For Each saw " & n & " of " & c.Count

' Item by index (the default member) and by name.
Check c(1).Name = c.Item(1).Name, "c(1) and c.Item(1)"
Check c.Item(c(c.Count).Name).Name = c(c.Count).Name, "Item by name finds the last record"
Check c(UCase(c(1).Name)).Name = c(1).Name, "Item by name ignores case"

' A filter object: types, and a second filter.
Set f = io.NewSignalFilter()
f.Types = "ai, AO"
Check f.Types = "AI,AO", "Types reads back as " & f.Types
Set c = io.Signals(f)
CheckNoError "Signals(filter)"
Check c.Count = expect("analog"), "analog signals " & c.Count
Check io.CountSignals(f) = c.Count, "CountSignals(filter)"
For Each s In c
    Check s.Type = "AI" Or s.Type = "AO", "analog filter found " & s.Name & " " & s.Type
    Check TypeName(s.Value) = "Double", "analog value is a " & TypeName(s.Value)
Next
Set f2 = io.NewSignalFilter()
f2.Name = "*_s*"
Set c = io.Signals("d?_*", f2)
CheckNoError "Signals with two filters"
Check c.Count = expect("two"), "two filters found " & c.Count
Check io.CountSignals("d?_*", f2) = c.Count, "CountSignals with two filters"

' Extended records: blocked signals.
Set f = io.NewSignalFilter()
f.Blocked = True
Set c = io.SignalsEx(f)
CheckNoError "SignalsEx(blocked)"
Check c.Count = expect("blocked"), "blocked signals " & c.Count
For Each s In c
    Check s.Blocked = True, s.Name & " is not blocked"
    Check TypeName(s.Unit) = "String" And TypeName(s.Access) = "Long", s.Name & ": Unit/Access"
    Check s.LogicalValue = s.Value, s.Name & ": LogicalValue differs from Value"
Next
Check io.IsAnySignalBlocked() = (expect("blocked") > 0), "IsAnySignalBlocked"
Check io.SignalsEx().Count = expect("signals"), "SignalsEx().Count"

' Units and buses, whole and filtered.
Set c = io.Units()
Check c.Count = expect("units") And io.CountUnits() = c.Count, "Units " & c.Count
Set u = io.NewUnitFilter()
u.Bus = c(1).Bus
For Each s In io.Units(u)
    Check s.Bus = u.Bus, "unit " & s.Name & " is on " & s.Bus & ", not " & u.Bus
    Check Len(s.LogicalState) > 0 And Len(s.PhysicalState) > 0, "unit states as text"
Next
Check io.CountUnits(u) = io.Units(u).Count, "CountUnits(filter)"
Set c = io.Buses()
Check c.Count = expect("buses") And io.CountBuses() = c.Count, "Buses " & c.Count
Set b = io.NewBusFilter()
b.Name = c(1).Name
Check io.Buses(b).Count = 1 And io.Buses(b)(1).Name = c(1).Name, "Buses(filter)"
Check io.CountBuses(c(1).Name) = 1, "CountBuses(name)"
CheckNoError "units and buses"

' Commands: unblocking all, then back to the loaded configuration.
io.UnblockAllSignals
CheckNoError "UnblockAllSignals"
Check io.IsAnySignalBlocked() = False, "still blocked after UnblockAllSignals"
io.Reconfigure
CheckNoError "Reconfigure"
Check io.CountSignals(f) = expect("blocked"), "Reconfigure restores the blocked signals"

' An asynchronous search: its callback runs once, inside Wait.
Set cb = NewCompletion()
n = io.SignalsAsync(cb, "di_*")
CheckNoError "SignalsAsync"
Check io.Wait(20000) = True, "Wait did not see the search end"
Check cb.Calls = 1, "callback ran " & cb.Calls & " times"
Check cb.Code = 0 And cb.Text = "", "callback: code " & cb.Code & " text " & cb.Text
Check cb.Result.Count = expect("di"), "callback result count"
Check io.Wait(0) = True And cb.Calls = 1, "callback ran again"
Set cb = NewCompletion()
io.CountSignalsAsync cb, f
Check io.Wait(20000) = True And cb.Calls = 1, "CountSignalsAsync completion"
Check cb.Result = expect("blocked"), "CountSignalsAsync result " & cb.Result

' Errors: each raises its code with a description.
Set c = io.Signals("di_*")
Set s = c(0)
CheckError &H8002000B, "Item(0)"
Set s = c.Item(c.Count + 1)
CheckError &H8002000B, "Item(Count + 1)"
Set s = c.Item("no such signal")
CheckError &H8002000B, "Item(unknown name)"
Set c = io.Signals(42)
CheckError &H80020005, "Signals(42)"
Set c = io.Units(io.NewSignalFilter())
CheckError &H80020005, "Units(signal filter)"
f.Types = "DI,XX"
CheckError &H80070057, "Types = ""DI,XX"""
io.Timeout = -1
CheckError &H80070057, "Timeout = -1"

Dim io2
Set io2 = CreateObject("ZelIOSystem.Automation")
Set c = io2.Signals()
CheckError &H80004004, "Signals before Init"
io2.Init "IOSYSTEM"
Check InStr(Err.Description, "url") > 0, "malformed URL: " & Err.Description
CheckError &H80070057, "Init(malformed URL)"
Check InStr(io2.LastError, "url") > 0, "LastError after a malformed URL: " & io2.LastError

' A controller nobody knows, and one that is not running.
Set io2 = CreateObject("ZelIOSystem.Automation")
io2.Init "/nosuch/IOSYSTEM"
Check Err.Number <> 0 And Len(Err.Description) > 0, "Init(unknown controller) raised nothing"
Check io2.LastError = Err.Description, "LastError is the description"
Err.Clear
Set io2 = CreateObject("ZelIOSystem.Automation")
io2.Timeout = 2000
io2.Init "/down/IOSYSTEM"
If Err.Number = 0 Then n = io2.CountSignals()
Check Err.Number <> 0 And Len(Err.Description) > 0, "a stopped controller raised nothing"
Err.Clear
' The connection is made on first use: the object is bound, and the search fails.
Check io2.Url = "/down/IOSYSTEM", "Init(stopped controller) did not bind"
Set cb = NewCompletion()
io2.SignalsAsync cb
CheckNoError "SignalsAsync on a stopped controller"
Check io2.Wait(20000) = True And cb.Calls = 1, "a failing asynchronous search ends once"
Check cb.Code <> 0 And Len(cb.Text) > 0 And cb.Result Is Nothing, _
      "failed search: code " & cb.Code & ", text """ & cb.Text & """"
Check io2.LastError = cb.Text, "LastError after the failed search: " & io2.LastError

' Writing and reading one signal; a refusal raises the controller's code and text.
io.WriteSignal "do_lamp_fault", True
CheckNoError "WriteSignal(True)"
Set s = io.ReadSignal("do_lamp_fault")
CheckNoError "ReadSignal"
Check s.Value = 1 And TypeName(s.Value) = "Long", "do_lamp_fault reads " & s.Value
Check s.Type = "DO" And s.Unit = "Panel" And s.Blocked = False, "ReadSignal's record"
io.WriteSignal "ao_belt_speed_ref", 0.75
Check io.ReadSignal("ao_belt_speed_ref").Value = 0.75, "an analog value written"
io.WriteSignal "ao_belt_speed_ref", 0.5
io.WriteSignal "no_such_signal", 1
Check InStr(Err.Description, "no_such_signal") > 0, "unknown signal: " & Err.Description
CheckError &H80040201, "WriteSignal(unknown signal)"
io.WriteSignal "go_program_select", 1
CheckError &H80040202, "WriteSignal without the remote access of the mode"
io.WriteSignal "di_spare", 1
CheckError &H80040203, "WriteSignal(an input that is not blocked)"
io.WriteSignal "do_lamp_fault", 2
CheckError &H80040204, "WriteSignal(2 to a digital signal)"
io.WriteSignal "do_lamp_fault", "on"
CheckError &H80020005, "WriteSignal(a text)"
Set s = io.ReadSignal("no_such_signal")
CheckError &H80040201, "ReadSignal(unknown signal)"

' A watch: the full set, then changes, each inside Wait; nothing after StopWatch.
Dim w, cookie
io.WriteSignal "do_lamp_fault", 0
Set w = NewWatcher("do_lamp_fault")
cookie = io.Watch(w, "do_lamp_*")
If Err.Number = &H80004001 And url <> "/sim/IOSYSTEM" Then
    WScript.Echo "watch: not offered over " & url
    Err.Clear
Else
    CheckNoError "Watch"
    Check io.Wait(300) = False, "Wait returned True with a watch outstanding"
    Check w.Calls = 1 And w.Fulls = 1 And w.Records = 2, "full set: " & w.Calls & " calls, " & w.Records & " records"
    Check w.Cookie = cookie And w.LastValue = 0, "full set: cookie " & w.Cookie & ", value " & w.LastValue
    io.WriteSignal "do_lamp_fault", 1
    For i = 1 To 200
        If w.LastValue = 1 Then Exit For
        io.Wait 50
    Next
    Check w.LastValue = 1 And w.Fulls = 1, "the change did not arrive"
    io.StopWatch cookie
    CheckNoError "StopWatch"
    n = w.Calls
    io.WriteSignal "do_lamp_fault", 0
    Check io.Wait(200) = True And w.Calls = n, "a delivery after StopWatch"
    io.StopWatch cookie
    CheckError &H80070057, "StopWatch of a stopped watch"
    ' A callback may stop its own watch: Wait without a timeout then returns.
    Set w = NewWatcher("do_lamp_fault")
    Set w.StopIn = io
    io.Watch w, "do_lamp_*"
    Check io.Wait() = True And w.Calls = 1, "a watch stopped in its callback: " & w.Calls & " calls"
    CheckNoError "stopping in the callback"
End If
io.Watch 5
CheckError &H80020005, "Watch(a callback that is no function)"

WScript.Echo "done " & checks & " checks, " & failures & " failed"
