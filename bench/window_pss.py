#!/usr/bin/env python3
# The memory of the window's processes, given by process id: one line per
# process and one for the total, each as
#   NAME pss=KB file=KB anon=KB own=KB
# pss: proportional set size as the kernel counts it (a page shared with any
#   other process on the machine is split between all its users, so the figure
#   drops when unrelated programs map the same libraries);
# file: the part backed by files (the libraries' code and read-only data);
# anon: the part written by the process (heaps, stacks, relocated library data);
# own: the same pages split only between the processes given, as if nothing
#   else ran; it needs the page frame numbers of /proc/PID/pagemap, which only
#   a privileged user may read, and is "n/a" otherwise.
import collections
import struct
import sys

PRESENT = 1 << 63
FRAME = (1 << 55) - 1
PAGE_KB = 4


def rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return fields


def frames(pid):
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            if line.rstrip().endswith("[vsyscall]"):
                continue
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            pagemap.seek(start // 4096 * 8)
            data = pagemap.read((end - start) // 4096 * 8)
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry & PRESENT:
                    found.add(entry & FRAME)
    return found


def main(pids):
    names = {}
    figures = {}
    for pid in pids:
        with open(f"/proc/{pid}/comm") as f:
            names[pid] = f.read().strip()
        r = rollup(pid)
        figures[pid] = {"pss": r.get("Pss", 0), "file": r.get("Pss_File", 0), "anon": r.get("Pss_Anon", 0)}
    try:
        per_pid = {pid: frames(pid) for pid in pids}
        # Without the privilege every frame number reads as 0.
        if not any(f - {0} for f in per_pid.values()):
            raise PermissionError
        users = collections.Counter()
        for found in per_pid.values():
            users.update(found)
        for pid in pids:
            figures[pid]["own"] = round(sum(PAGE_KB / users[n] for n in per_pid[pid]))
    except (PermissionError, OSError):
        for pid in pids:
            figures[pid]["own"] = None
    total = {k: 0 for k in ("pss", "file", "anon", "own")}
    for pid in pids:
        line = figures[pid]
        for k in total:
            total[k] = None if total[k] is None or line[k] is None else total[k] + line[k]
        print(names[pid], " ".join(f"{k}={'n/a' if v is None else v}" for k, v in line.items()))
    print("total", " ".join(f"{k}={'n/a' if v is None else v}" for k, v in total.items()))


if __name__ == "__main__":
    main(sys.argv[1:])
