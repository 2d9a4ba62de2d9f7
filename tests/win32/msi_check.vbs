' Whether the automation class is registered and serves: creates it by its ProgID, binds it to the
' embedded virtual controller and counts the signals. Wine's script host exits 0 on an unhandled
' error, so every step is checked here and the exit code says how it went: 0 served, 1 failed.
'   cscript //nologo msi_check.vbs EXPECTED_COUNT
Option Explicit
On Error Resume Next

Dim io, n
Set io = CreateObject("ZelIOSystem.Automation")
If Err.Number <> 0 Then Fail "CreateObject: " & Hex(Err.Number) & " " & Err.Description
io.Init "/sim/IOSYSTEM"
If Err.Number <> 0 Then Fail "Init: " & Hex(Err.Number) & " " & Err.Description
n = io.CountSignals()
If Err.Number <> 0 Then Fail "CountSignals: " & Hex(Err.Number) & " " & Err.Description
If CStr(n) <> WScript.Arguments(0) Then Fail "counted " & n & ", expected " & WScript.Arguments(0)
WScript.Echo "served: " & n & " signals"
WScript.Quit 0

Sub Fail(what)
    WScript.Echo "FAIL " & what
    WScript.Quit 1
End Sub
