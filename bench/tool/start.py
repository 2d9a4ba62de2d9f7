#!/usr/bin/env python3
"""What a search on the embedded default costs above a bare process, and what it loads.

    python3 bench/tool/start.py build/native/bin [other/build/native/bin ...] [--runs 41]

Runs /bin/true and `zelio signals` of each build in turn, alternating, and prints the median wall
time and CPU time (user and system, from the child's rusage) of each, the search's excess over
the bare process (goal: at most 2 ms), and the shared objects the search loads (LD_DEBUG=files),
naming those that only TLS, authentication or the bridge need.
"""
import argparse
import os
import statistics
import subprocess
import time

ONLY_FOR = ("libssl", "libcrypto", "libmosquitto")


def run_once(argv, env):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed: {status}")
    return wall, usage.ru_utime + usage.ru_stime


def loaded_objects(argv, env):
    env = dict(env, LD_DEBUG="files")
    err = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True).stderr
    names = []
    for line in err.splitlines():
        if "generating link map" in line:
            name = line.split("file=", 1)[1].split(" ", 1)[0]
            names.append(os.path.basename(name))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bins", nargs="+", help="build folders holding zelio")
    parser.add_argument("--runs", type=int, default=41)
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELIO_")}
    commands = [("bare (/bin/true)", ["/bin/true"])]
    for b in args.bins:
        commands.append((f"zelio signals ({b})", [os.path.join(b, "zelio"), "signals"]))
    times = {name: [] for name, _ in commands}
    for _ in range(3):  # warm the page cache
        for _, argv in commands:
            run_once(argv, env)
    for _ in range(args.runs):
        for name, argv in commands:
            times[name].append(run_once(argv, env))
    bare_wall = statistics.median(w for w, _ in times[commands[0][0]])
    bare_cpu = statistics.median(c for _, c in times[commands[0][0]])
    print(f"medians of {args.runs} alternating runs")
    for name, argv in commands:
        wall = statistics.median(w for w, _ in times[name])
        cpu = statistics.median(c for _, c in times[name])
        line = f"{name}: wall {wall * 1e3:.2f} ms, cpu {cpu * 1e3:.2f} ms"
        if argv[0] != "/bin/true":
            line += (f"; above bare: wall {(wall - bare_wall) * 1e3:.2f} ms, "
                     f"cpu {(cpu - bare_cpu) * 1e3:.2f} ms (goal <= 2)")
            objects = loaded_objects(argv, env)
            extra = [o for o in objects if o.startswith(ONLY_FOR)]
            line += f"\n  {len(objects)} objects loaded; for TLS, authentication, the bridge: "
            line += ", ".join(extra) if extra else "none"
        print(line)


if __name__ == "__main__":
    main()
