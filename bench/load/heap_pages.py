#!/usr/bin/env python3
"""What holds a process's resident heap pages: walks glibc's arenas (x86-64, glibc 2.36) of a
stopped process and, for every resident page, the chunks in use on it. Prints the resident
pages with and without a chunk in use, and the chunks that keep pages resident by their size
and, for objects with a virtual table, their type.

    heap_pages.py PID [BINARY]

The process is stopped (SIGSTOP) while it is read and continued after. Root or ptrace rights
are needed. A measuring tool: it reads what the allocator's structures say, it changes nothing.
"""

import bisect
import collections
import os
import signal
import struct
import subprocess
import sys

PAGE = 4096
HEAP_MAX = 64 << 20
HEAP_INFO = 48        # sizeof(heap_info)
MALLOC_STATE = 2200   # sizeof(struct malloc_state)


def regions(pid):
    out = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            out.append((lo, hi, parts[1], parts[5] if len(parts) > 5 else ""))
    return out


def resident_by_kind(pid):
    """RSS in kB by kind of mapping: the allocator's heaps, thread stacks, other anonymous
    memory (large blocks the allocator maps on their own, libraries' pools), files."""
    kinds = collections.Counter()
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                lo = int(parts[0].split("-")[0], 16)
                name = parts[5] if len(parts) > 5 else ""
                if name == "[heap]" or (not name and lo % HEAP_MAX == 0):
                    current = "heap"
                elif name.startswith("["):
                    current = name
                elif name:
                    current = "file " + os.path.basename(name)
                else:
                    current = "anonymous"
            elif parts[0] == "Rss:":
                kinds[current] += int(parts[1])
    return kinds


def walk(mem, start, end):
    """Chunks (address, size, in use) from start while they stay inside [start, end)."""
    chunks, p = [], start
    while p + 16 <= end:
        mem.seek(p + 8)
        size = struct.unpack("<Q", mem.read(8))[0] & ~7
        if size < 32 or p + size > end:
            break
        chunks.append([p, size, False])
        p += size
    # A chunk is in use when the next one's PREV_INUSE bit says so; the last (top) is free.
    for i in range(len(chunks) - 1):
        mem.seek(chunks[i + 1][0] + 8)
        chunks[i][2] = bool(struct.unpack("<Q", mem.read(8))[0] & 1)
    return chunks, p


def main():
    pid = int(sys.argv[1])
    binary = sys.argv[2] if len(sys.argv) > 2 else os.path.realpath("/proc/%d/exe" % pid)
    os.kill(pid, signal.SIGSTOP)
    try:
        maps = regions(pid)
        mem = open("/proc/%d/mem" % pid, "rb", buffering=0)
        pagemap = open("/proc/%d/pagemap" % pid, "rb", buffering=0)
        heaps = []
        for lo, hi, perms, name in maps:
            if name == "[heap]":
                heaps.append(("main", lo, hi, walk(mem, lo, hi)))
            elif not name and perms.startswith("rw") and lo % HEAP_MAX == 0:
                mem.seek(lo)
                ar_ptr, _, size = struct.unpack("<QQQ", mem.read(24))
                first = lo + HEAP_INFO
                if ar_ptr == first:  # the arena's own structure opens its first heap
                    first = (first + MALLOC_STATE + 15) & ~15
                chunks, reached = walk(mem, first, lo + size)
                heaps.append(("arena@%x" % ar_ptr, lo, lo + size, (chunks, reached)))
        # The binary's virtual tables and functions, to name an object by a pointer in its
        # first words (its virtual table, or a completion function as Asio's operations hold).
        base = min(lo for lo, _, _, name in maps if name == binary)
        symbols = []
        nm = subprocess.run(["nm", "-C", "--defined-only", binary], capture_output=True,
                            text=True).stdout
        for line in nm.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and (parts[1] in "tTwW" or parts[2].startswith("vtable for ")):
                symbols.append((int(parts[0], 16) + base, parts[2]))
        symbols.sort()
        keys = [v[0] for v in symbols]
        ceiling = max(hi for _, hi, _, name in maps if name == binary)

        def kind(address, size):
            mem.seek(address + 16)
            words = struct.unpack("<4Q", mem.read(32)) if size >= 48 else ()
            for word in words:
                i = bisect.bisect_right(keys, word) - 1
                if i >= 0 and word < ceiling and word - keys[i] <= 4096:
                    return "%d B, %s" % (size, symbols[i][1][:100])
            return "%d B" % size

        def where(word):
            """The mapping a pointer-sized word points into, if any."""
            for lo, hi, _, name in maps:
                if lo <= word < hi:
                    return "%s+%x" % (os.path.basename(name) or "anon", word - lo)
            return None

        def sample(address, size):
            """The first bytes of a chunk in use, as text and as the mappings its words point
            into: enough to tell a string from a node of a container from a control block."""
            mem.seek(address + 16)
            data = mem.read(min(size - 16, 48))
            text = "".join(chr(b) if 32 <= b < 127 else "." for b in data)
            words = struct.unpack("<%dQ" % (len(data) // 8), data[:len(data) // 8 * 8])
            return "%x %-48s %s" % (address, text, " ".join(
                where(w) or ("%x" % w if w else "0") for w in words))

        # A free chunk kept in a thread's cache (tcache) looks in use to the arena: its second
        # word is the process's random cache key, the same in every one of them.
        seconds = collections.Counter()
        for _, _, _, (chunks, _) in heaps:
            for address, size, in_use in chunks:
                if in_use and size <= 1040:
                    mem.seek(address + 24)
                    seconds[struct.unpack("<Q", mem.read(8))[0]] += 1
        cache_key = next((w for w, n in seconds.most_common(8)
                          if n >= 16 and w > 1 << 48 and where(w) is None), None)

        def cached(address):
            mem.seek(address + 24)
            return cache_key is not None and struct.unpack("<Q", mem.read(8))[0] == cache_key

        total_resident = total_pinned = 0
        pinners = collections.Counter()
        alone = collections.Counter()
        samples = collections.defaultdict(list)
        for name, lo, hi, (chunks, reached) in heaps:
            pages = (hi - lo) // PAGE
            pagemap.seek(lo // PAGE * 8)
            raw = pagemap.read(pages * 8)
            resident = [bool(struct.unpack_from("<Q", raw, i * 8)[0] >> 63) for i in range(pages)]
            on_page = collections.defaultdict(list)
            used = 0
            for address, size, in_use in chunks:
                if not in_use:
                    continue
                used += size
                for page in range((address - lo) // PAGE, (address + size - 1 - lo) // PAGE + 1):
                    on_page[page].append((address, size))
            res = sum(resident)
            pinned = sum(1 for p in on_page if p < pages and resident[p])
            total_resident += res
            total_pinned += pinned
            print("%-22s %8.1f MB mapped  %7.1f MB resident  %6.1f MB in use  %6d resident "
                  "pages with a chunk in use, %d without; walk %s" % (
                      name, (hi - lo) / 1e6, res * PAGE / 1e6, used / 1e6, pinned, res - pinned,
                      "complete" if reached >= hi - 32 else "stopped at +%d" % (reached - lo)))
            for page, holders in on_page.items():
                if page >= pages or not resident[page]:
                    continue
                # Pages held by one or two small chunks: what would be free but for them.
                if sum(s for _, s in holders) <= 1024:
                    for address, size in holders:
                        k = "free in a thread's cache" if cached(address) else kind(address, size)
                        pinners[k] += 1
                        if len(holders) == 1:
                            alone[k] += 1
                            if len(samples[k]) < 8:
                                samples[k].append(sample(address, size))
        print("resident heap pages: %d (%.1f MB), %d with a chunk in use" % (
            total_resident, total_resident * PAGE / 1e6, total_pinned))
        kinds = resident_by_kind(pid)
        print("RSS %d kB: %s" % (sum(kinds.values()), ", ".join(
            "%s %d" % (k, v) for k, v in kinds.most_common(8))))
        print("pages held by at most 1 KiB in use: %d; their chunks by kind (pages held alone):"
              % sum(alone.values()))
        for k, n in pinners.most_common(40):
            print("  %6d (%6d alone)  %s" % (n, alone[k], k))
        print("samples of the chunks that hold a page alone (address, bytes, words):")
        for k, n in alone.most_common(6):
            print("  %s:" % k)
            for line in samples[k]:
                print("    " + line)
    finally:
        os.kill(pid, signal.SIGCONT)


if __name__ == "__main__":
    main()
