"""Searches the IO signals of a controller through the automation object model.

    python automation_search.py [/NAME/IOSYSTEM]
"""
import sys

import pythoncom
import win32com.client
import win32com.server.util


class Counted:
    """The asynchronous count's callback: its default method runs once, inside Wait."""

    _public_methods_ = ["Done"]
    _dispid_to_func_ = {0: "Done"}

    def Done(self, result, code, text):
        if code == 0:
            print(f"counted asynchronously: {result}")
        else:
            print(f"failed: {text}")


url = "/sim/IOSYSTEM"
if len(sys.argv) > 1:
    url = sys.argv[1]

io = win32com.client.Dispatch("ZelIOSystem.Automation")
io.Init(url)
print(f"signals: {io.CountSignals()}")

signals = io.Signals("di_*")
print(f"digital inputs: {signals.Count}")
for s in signals:
    print(f"  {s.Name} = {s.Value} at {s.Time} ({s.Quality})")

f = io.NewSignalFilter()
f.Types = "AI,AO"
analog = io.Signals(f)
print(f"analog signals: {analog.Count}, first {analog.Item(1).Name} = {analog.Item(1).Value}")

try:
    s = signals.Item(0)
except pythoncom.com_error as err:
    print(f"error {err.excepinfo[5] & 0xFFFFFFFF:X}: {err.excepinfo[2]}")

cb = win32com.server.util.wrap(Counted())
io.CountSignalsAsync(cb, f)
io.Wait(10000)
print("done")
