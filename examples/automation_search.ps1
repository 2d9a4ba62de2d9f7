# Searches the IO signals of a controller through the automation object model.
#   powershell -File automation_search.ps1 [/NAME/IOSYSTEM]
param([string]$Url = "/sim/IOSYSTEM")

# The asynchronous count's completion: raised as the Completed event, inside Wait.
function Counted($e) {
    if ($e.SourceArgs[2] -eq 0) {
        "counted asynchronously: $($e.SourceArgs[1])"
    } else {
        "failed: $($e.SourceArgs[3])"
    }
}

$io = New-Object -ComObject ZelIOSystem.Automation
$io.Init($Url)
"signals: $($io.CountSignals())"

$signals = $io.Signals("di_*")
"digital inputs: $($signals.Count)"
foreach ($s in $signals) {
    "  $($s.Name) = $($s.Value) at $($s.Time) ($($s.Quality))"
}

$f = $io.NewSignalFilter()
$f.Types = "AI,AO"
$analog = $io.Signals($f)
"analog signals: $($analog.Count), first $($analog.Item(1).Name) = $($analog.Item(1).Value)"

try {
    $s = $signals.Item(0)
} catch {
    "error $('{0:X}' -f $_.Exception.InnerException.ErrorCode): $($_.Exception.InnerException.Message)"
}

Register-ObjectEvent -InputObject $io -EventName Completed -SourceIdentifier counted | Out-Null
$io.CountSignalsAsync($null, $f) | Out-Null
$io.Wait(10000) | Out-Null
Counted (Wait-Event -SourceIdentifier counted -Timeout 10)

# Writing one signal and reading it back; a refusal raises the controller's code and text.
$io.WriteSignal("ao_belt_speed_ref", 0.75)
"ao_belt_speed_ref reads $($io.ReadSignal("ao_belt_speed_ref").Value)"
try {
    $io.WriteSignal("di_spare", 1)
} catch {
    "refused $('{0:X}' -f $_.Exception.InnerException.ErrorCode): $($_.Exception.InnerException.Message)"
}

# No watch here: Watch takes a callback object with a default method, which a script block is
# not, and watch batches are not raised as events (the other examples watch).
"done"
