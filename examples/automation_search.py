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


class Printer:
    """The watch's callback: the full set first, then the changes, each inside Wait. It stops
    its own watch once it has seen the lamp come on."""

    _public_methods_ = ["Seen"]
    _dispid_to_func_ = {0: "Seen"}

    def __init__(self):
        self.batches = 0

    def Seen(self, batch, code, text):
        self.batches += 1
        if code != 0:
            print(f"watch interrupted: {text}")
            return
        batch = win32com.client.Dispatch(batch)
        if batch.Full:
            print(f"watching {batch.Count} signals")
        for s in batch:
            if batch.Full:
                print(f"  {s.Name} = {s.Value}")
            else:
                print(f"changed: {s.Name} = {s.Value}")
                if s.Name == "do_lamp_fault" and s.Value == 1:
                    io.StopWatch(batch.Cookie)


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

# Writing one signal and reading it back; a refusal raises the controller's code and text.
io.WriteSignal("ao_belt_speed_ref", 0.75)
print(f"ao_belt_speed_ref reads {io.ReadSignal('ao_belt_speed_ref').Value}")
try:
    io.WriteSignal("di_spare", 1)
except pythoncom.com_error as err:
    print(f"refused {err.excepinfo[5] & 0xFFFFFFFF:X}: {err.excepinfo[2]}")

# Watching the lamps: the full set arrives in a Wait, then the lamp is switched on, and Wait
# returns once the callback has stopped the watch.
io.WriteSignal("do_lamp_fault", 0)
watcher = Printer()
cookie = io.Watch(win32com.server.util.wrap(watcher), "do_lamp_*")
for _ in range(100):
    if watcher.batches:
        break
    io.Wait(100)
io.WriteSignal("do_lamp_fault", 1)
if not io.Wait(10000):
    io.StopWatch(cookie)
print("done")
