' Searches the IO signals of a controller through the automation object model.
'   cscript //nologo automation_search.vbs [/NAME/IOSYSTEM]
Option Explicit

' The asynchronous count's callback: its default method runs once, inside Wait.
Class Counted
    Public Default Function Done(result, code, text)
        If code = 0 Then
            WScript.Echo "counted asynchronously: " & result
        Else
            WScript.Echo "failed: " & text
        End If
    End Function
End Class

Dim url, io, signals, s, f, analog, cb
url = "/sim/IOSYSTEM"
If WScript.Arguments.Count > 0 Then url = WScript.Arguments(0)

Set io = CreateObject("ZelIOSystem.Automation")
io.Init url
WScript.Echo "signals: " & io.CountSignals()

Set signals = io.Signals("di_*")
WScript.Echo "digital inputs: " & signals.Count
For Each s In signals
    WScript.Echo "  " & s.Name & " = " & s.Value & " at " & s.Time & " (" & s.Quality & ")"
Next

Set f = io.NewSignalFilter()
f.Types = "AI,AO"
Set analog = io.Signals(f)
WScript.Echo "analog signals: " & analog.Count & ", first " & analog(1).Name & " = " & analog(1).Value

On Error Resume Next
Set s = signals(0)
WScript.Echo "error " & Hex(Err.Number) & ": " & Err.Description
On Error GoTo 0

Set cb = New Counted
io.CountSignalsAsync cb, f
io.Wait 10000
WScript.Echo "done"
