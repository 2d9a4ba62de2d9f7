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

' The watch's callback: the full set first, then the changes, each inside Wait. It stops its
' own watch once it has seen the lamp come on.
Class Printer
    Public Batches
    Public Default Function Seen(batch, code, text)
        Dim s
        Batches = Batches + 1
        If code <> 0 Then
            WScript.Echo "watch interrupted: " & text
            Exit Function
        End If
        If batch.Full Then WScript.Echo "watching " & batch.Count & " signals"
        For Each s In batch
            If batch.Full Then
                WScript.Echo "  " & s.Name & " = " & s.Value
            Else
                WScript.Echo "changed: " & s.Name & " = " & s.Value
                If s.Name = "do_lamp_fault" And s.Value = 1 Then io.StopWatch batch.Cookie
            End If
        Next
    End Function
End Class

Dim url, io, signals, s, f, analog, cb, watcher, cookie, i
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

' Writing one signal and reading it back; a refusal raises the controller's code and text.
io.WriteSignal "ao_belt_speed_ref", 0.75
WScript.Echo "ao_belt_speed_ref reads " & io.ReadSignal("ao_belt_speed_ref").Value
On Error Resume Next
io.WriteSignal "di_spare", 1
WScript.Echo "refused " & Hex(Err.Number) & ": " & Err.Description
On Error GoTo 0

' Watching the lamps: the full set arrives in a Wait, then the lamp is switched on, and Wait
' returns once the callback has stopped the watch.
io.WriteSignal "do_lamp_fault", 0
Set watcher = New Printer
cookie = io.Watch(watcher, "do_lamp_*")
For i = 1 To 100
    If watcher.Batches > 0 Then Exit For
    io.Wait 100
Next
io.WriteSignal "do_lamp_fault", 1
If Not io.Wait(10000) Then io.StopWatch cookie
WScript.Echo "done"
