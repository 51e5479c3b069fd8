#!/usr/bin/python3
"""Turns the files of a soak run into a table, a JSON file and an SVG chart.

Punches are counted from the source: every line of the emulated reader's
record of reads (pn532-sim --reads) is a card the hub was given. Each read
must have become a punch the service took (a POST, or an entry of an upload,
answered with 2xx, of the card's tag with a timestamp within 2 s of the read)
unless the service refused it for good (a POST answered with 4xx) or it
repeats the tag of the punch before within the debounce time (one punch, by
design). Any other read is lost, as far as the files left in the backup
folder and its quarantine cannot hold it (the run fails on those anyway).
The hub's log only tells what became of a lost read. Exits 1 on a lost punch,
a punch left in the backup or quarantined, a crash, a FATAL line other than
a failed request's, a SIGTERM stop that failed, or a clear growth of memory
or descriptors, else 0.
"""
import argparse
import json
import re
import sys

PUNCH = re.compile(r"Emplacing tag punch in queue: id: (\S+) timestamp: (\d+) valid: 1")
HUB_READ = re.compile(r"ReaderInterfaceReadCallback UID: 0x([0-9A-F]+)")
SIGNAL = re.compile(r"^hub (TERM|KILL) \(pid \d*\) at ([0-9.]+)$")
# The client reports each failed request at FATAL itself.
EXPECTED_FATAL = "TNA client:\tRequest `"
# How far a punch's timestamp (whole seconds at the hub) may lie from the read.
MATCH_SECONDS = 2
# A read this close before a SIGKILL may still have been in the hub's memory
# (the reader module, the hub, app-tna's queue): it is reported as lost in
# flight, apart from the losses that fail the run. app-tna keeps a punch only
# once it has tried to send it; what it had queued is lost with the process.
IN_FLIGHT_SECONDS = 1.0

# A clear leak: the hub at rest at the end holds this much more than the hub
# at rest before the load (the first sample; both after start-up), or, in
# runs of 10 minutes and more, grows at this rate over the slope window.
RSS_GROWTH_LIMIT_KIB = 32768
FD_GROWTH_LIMIT = 64
THREAD_GROWTH_LIMIT = 16
RSS_SLOPE_LIMIT_KIB = 1024
FD_SLOPE_LIMIT = 2.0
SLOPE_MINUTES = 10


def read_hub_log(path):
    """What the hub said: its reads and queued punches (for the story of a
    lost read), its debounced reads, its warnings and worse, and every FATAL
    line that is not a failed request's."""
    queued, hub_reads, debounced, levels, fatal = [], [], 0, {}, []
    with open(path, errors="replace") as log:
        for line in log:
            fields = line.split("\t")
            match = PUNCH.search(line)
            if match:
                queued.append((match.group(1), int(match.group(2))))
            elif "Tag debouncing." in line:
                debounced += 1
            else:
                match = HUB_READ.search(line)
                if match and len(fields) > 1 and fields[1].isdigit():
                    hub_reads.append((match.group(1), int(fields[1])))
            level = re.match(r"\[ (\w+) \]", line)
            if level and level.group(1) in ("WARN", "ERROR", "FATAL"):
                message = line.split("\t", 3)[-1].strip()
                levels.setdefault(level.group(1), {}).setdefault(message[:120], 0)
                levels[level.group(1)][message[:120]] += 1
                if level.group(1) == "FATAL" and EXPECTED_FATAL not in line:
                    fatal.append(line.rstrip("\n"))
    return queued, hub_reads, debounced, levels, fatal


def read_reads(path):
    """The emulator's record: (wall-clock seconds, tag) of every read."""
    reads = []
    with open(path) as log:
        for line in log:
            fields = line.split()
            if len(fields) == 2:
                reads.append((float(fields[0]), fields[1]))
    return sorted(reads)


def seconds_of(timestamp):
    """A punch's timestamp in seconds (it may be given in milliseconds)."""
    return timestamp / 1000 if timestamp > 10 ** 11 else timestamp


def account(reads, arrivals, debounce):
    """Each read's fate: "taken", "refused", "debounced" or "lost"; and the
    arrivals that match no read."""
    taken, refused = {}, {}
    for tag, timestamp, _, _, status in arrivals:
        if not isinstance(tag, str) or not isinstance(timestamp, (int, float)):
            continue
        if status // 100 == 2:
            taken.setdefault(tag, []).append(seconds_of(timestamp))
        elif status // 100 == 4:
            refused.setdefault(tag, []).append(seconds_of(timestamp))

    def near(times, when):
        return any(abs(t - when) <= MATCH_SECONDS for t in times)

    fates, last = [], None
    for when, tag in reads:
        second = int(when)
        if last is not None and last[0] == tag and second - last[1] < debounce:
            fates.append("debounced")
            continue
        last = (tag, second)
        if near(taken.get(tag, []), when):
            fates.append("taken")
        elif near(refused.get(tag, []), when):
            fates.append("refused")
        else:
            fates.append("lost")
    read_times = {}
    for when, tag in reads:
        read_times.setdefault(tag, []).append(when)
    unknown = sorted({(tag, timestamp) for tag, timestamp, _, _, status in arrivals
                      if status // 100 in (2, 4) and isinstance(timestamp, (int, float))
                      and not near(read_times.get(tag, []), seconds_of(timestamp))})
    return fates, unknown


def read_arrivals(path):
    """The last answer to "requests" of each simulator instance."""
    instances, current = [], None
    with open(path, errors="replace") as log:
        for line in log:
            if line.startswith("# instance"):
                current = None
                instances.append(current)
            elif line.startswith("{") and '"requests"' in line:
                try:
                    instances[-1] = json.loads(line)["requests"]
                except (ValueError, KeyError, IndexError):
                    pass
    arrivals = []
    for number, requests in enumerate(instances, 1):
        for request in requests or []:
            try:
                body = json.loads(request.get("body") or "null")
            except ValueError:
                continue
            status = request.get("status", 0)
            if request["method"] == "POST" and request["path"] == "/iot/activity" and isinstance(body, dict):
                arrivals.append((body.get("tagId"), body.get("timestamp"), "POST", number, status))
            elif request["method"] == "PUT" and request["path"] == "/iot/scans" and isinstance(body, dict):
                for scan in body.get("tagScans", []):
                    arrivals.append((scan.get("tagId"), scan.get("timestamp"), "PUT", number, status))
    return arrivals, len(instances)


def read_samples(path):
    rows = []
    with open(path) as table:
        next(table)
        for line in table:
            second, pid, rss, fds, threads, cpu = line.split("\t")
            rows.append({"second": int(second), "pid": int(pid), "rss_kib": int(rss), "fds": int(fds),
                         "threads": int(threads), "cpu_percent": None if cpu.strip() == "NaN" else float(cpu)})
    return rows


def read_events(path):
    events = []
    with open(path) as log:
        for line in log:
            second, text = line.rstrip("\n").split("\t", 1)
            events.append({"second": int(second), "event": text})
    return events


def slope(points):
    """Least-squares slope of (minute, value) points, per minute."""
    if len(points) < 3:
        return None
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in points) / sxx


def svg_chart(samples, events, path):
    panels = [("rss_kib", "resident memory (MiB)", 1 / 1024), ("fds", "descriptors", 1),
              ("threads", "threads", 1), ("cpu_percent", "CPU (% of one core)", 1)]
    width, panel_height, left, top = 760, 150, 70, 30
    height = top + len(panels) * (panel_height + 40) + 20
    end = max([s["second"] for s in samples] + [e["second"] for e in events] + [60])
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="18" font-size="13">Hub during the soak run (x: minutes; '
           f'red: hub restarted, grey: service down)</text>']
    plot_width = width - left - 20

    def x_of(second):
        return left + plot_width * second / end

    for index, (key, title, scale) in enumerate(panels):
        y0 = top + index * (panel_height + 40) + 20
        values = [s[key] * scale for s in samples if s[key] is not None]
        high = max(values + [1]) * 1.1
        out.append(f'<text x="{left}" y="{y0 - 5}">{title}</text>')
        out.append(f'<rect x="{left}" y="{y0}" width="{plot_width}" height="{panel_height}" '
                   f'fill="none" stroke="#888"/>')
        for fraction in (0, 0.5, 1):
            y = y0 + panel_height * (1 - fraction)
            out.append(f'<text x="{left - 5}" y="{y + 4}" text-anchor="end">{high * fraction:.0f}</text>')
        for minute in range(0, int(end / 60) + 1, max(1, int(end / 60 / 10))):
            x = x_of(minute * 60)
            out.append(f'<text x="{x}" y="{y0 + panel_height + 13}" text-anchor="middle">{minute}</text>')
        down = None
        for event in events:
            if event["event"] == "TNA service down":
                down = event["second"]
            elif event["event"] == "TNA service up" and down is not None:
                out.append(f'<rect x="{x_of(down):.1f}" y="{y0}" width="{x_of(event["second"]) - x_of(down):.1f}" '
                           f'height="{panel_height}" fill="#ddd"/>')
                down = None
            elif event["event"].startswith(("hub TERM", "hub KILL")) or "CRASH" in event["event"]:
                x = x_of(event["second"])
                out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + panel_height}" '
                           f'stroke="red" stroke-dasharray="3,3"/>')
        segment = []
        last_pid = None
        for sample in samples + [None]:
            if sample is None or sample["pid"] != last_pid or sample[key] is None:
                if len(segment) > 1:
                    out.append('<polyline fill="none" stroke="#1f5fbf" stroke-width="1.5" points="'
                               + " ".join(segment) + '"/>')
                for point in segment:
                    px, py = point.split(",")
                    out.append(f'<circle cx="{px}" cy="{py}" r="2" fill="#1f5fbf"/>')
                segment = []
            if sample is None:
                break
            last_pid = sample["pid"]
            if sample[key] is not None:
                y = y0 + panel_height * (1 - sample[key] * scale / high)
                segment.append(f"{x_of(sample['second']):.1f},{y:.1f}")
    out.append("</svg>")
    with open(path, "w") as chart:
        chart.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser()
    for name in ("out", "hub-log", "tna-log", "taps", "reads", "samples", "events", "final-status",
                 "sigterm-status", "load-average", "system-bus"):
        parser.add_argument("--" + name, required=True)
    for name in ("minutes", "crashes", "backup-left", "quarantined", "uci-changes", "warmup", "start-epoch",
                 "debounce"):
        parser.add_argument("--" + name, type=int, required=True)
    args = parser.parse_args()

    queued, hub_reads, debounced, levels, fatal = read_hub_log(args.hub_log)
    reads = read_reads(args.reads)
    arrivals, instances = read_arrivals(args.tna_log)
    samples = read_samples(args.samples)
    events = read_events(args.events)
    with open(args.taps) as taps_file:
        taps = sum(1 for _ in taps_file)

    fates, unknown = account(reads, arrivals, args.debounce)
    tally = {fate: fates.count(fate) for fate in ("taken", "refused", "debounced", "lost")}
    # Files left in the backup or quarantine may hold some of the reads not
    # taken; they can be counted, not read.
    signals = []
    for event in events:
        match = SIGNAL.match(event["event"])
        if match:
            signals.append((match.group(1), float(match.group(2))))
    lost = []
    for (when, tag), fate in zip(reads, fates):
        if fate != "lost":
            continue
        story = {"tag": tag, "read_at": round(when, 3), "minute": round((when - args.start_epoch) / 60, 2),
                 "hub_logged_the_read": any(t == tag and abs(s - when) <= MATCH_SECONDS for t, s in hub_reads),
                 "app_tna_queued_it": any(t == tag and abs(seconds_of(s) - when) <= MATCH_SECONDS for t, s in queued)}
        after = [(signal, at) for signal, at in signals if at >= when]
        if after:
            story["next_signal"] = f"SIG{after[0][0]} {round((after[0][1] - when) * 1000)} ms after the read"
        story["in_flight_at_sigkill"] = bool(after) and after[0][0] == "KILL" and \
            after[0][1] - when <= IN_FLIGHT_SECONDS
        second = when - args.start_epoch
        story["events_within_20s"] = [e for e in events if abs(e["second"] - second) <= 20
                                      and not e["event"].startswith(("BLE", "UCI"))]
        lost.append(story)
    in_flight = [story for story in lost if story["in_flight_at_sigkill"]]
    in_flight_queued = sum(1 for story in in_flight if story["app_tna_queued_it"])
    lost_count = max(0, tally["lost"] - len(in_flight) - args.backup_left - args.quarantined)

    counts = {}
    for tag, timestamp, how, instance, status in arrivals:
        if status // 100 == 2:
            counts.setdefault((tag, timestamp), []).append(f"{how}@{instance}")
    duplicates = []
    for key, ways in sorted(counts.items()):
        if len(ways) > 1:
            second = key[1] / (1000 if key[1] > 10 ** 11 else 1) - args.start_epoch
            near = [e for e in events if abs(e["second"] - second) <= 20 and not e["event"].startswith(("BLE", "UCI"))]
            duplicates.append({"tag": key[0], "timestamp": key[1], "arrived": ways,
                               "second": round(second, 1), "events_within_20s": near})

    # Slopes over the last hub's samples after the warm-up (after the last restart).
    last_pid = samples[-1]["pid"] if samples else None
    window = [s for s in samples if s["pid"] == last_pid and s["second"] >= args.warmup]
    rss_slope = slope([(s["second"] / 60, s["rss_kib"]) for s in window])
    fd_slope = slope([(s["second"] / 60, s["fds"]) for s in window])
    thread_slope = slope([(s["second"] / 60, s["threads"]) for s in window])
    window_minutes = (window[-1]["second"] - window[0]["second"]) / 60 if len(window) > 1 else 0

    failures = []
    if lost_count:
        failures.append(f"{lost_count} punch(es) lost (read by the reader, never taken by the service)")
    if args.quarantined:
        failures.append(f"{args.quarantined} punch(es) in quarantine")
    if fatal:
        failures.append(f"{len(fatal)} FATAL line(s) other than a failed request's")
    if args.sigterm_status != "0":
        failures.append(f"the SIGTERM stop in the run: status {args.sigterm_status}")
    if args.crashes:
        failures.append(f"{args.crashes} crash(es)")
    if args.final_status != "0":
        failures.append(f"final stop status {args.final_status}")
    if args.backup_left:
        failures.append(f"{args.backup_left} backup file(s) not uploaded")
    rest = {}
    if len(samples) >= 2:
        first, last = samples[0], samples[-1]
        rest = {"rss_kib": last["rss_kib"] - first["rss_kib"], "fds": last["fds"] - first["fds"],
                "threads": last["threads"] - first["threads"]}
        if rest["rss_kib"] > RSS_GROWTH_LIMIT_KIB:
            failures.append(f"the hub at rest holds {rest['rss_kib'] / 1024:.1f} MiB more at the end than before the load")
        if rest["fds"] > FD_GROWTH_LIMIT:
            failures.append(f"the hub at rest holds {rest['fds']} descriptors more at the end than before the load")
        if rest["threads"] > THREAD_GROWTH_LIMIT:
            failures.append(f"the hub at rest runs {rest['threads']} threads more at the end than before the load")
    if window_minutes >= SLOPE_MINUTES:
        if rss_slope is not None and rss_slope > RSS_SLOPE_LIMIT_KIB:
            failures.append(f"resident memory grows {rss_slope / 1024:.2f} MiB/min")
        if fd_slope is not None and fd_slope > FD_SLOPE_LIMIT:
            failures.append(f"descriptors grow {fd_slope:.2f}/min")
    if not reads:
        failures.append("the reader read no card at all")

    results = {
        "minutes": args.minutes, "load_average_at_end": args.load_average, "system_bus": args.system_bus,
        "taps": taps, "reader_reads": len(reads), "reads_taken": tally["taken"], "reads_refused": tally["refused"],
        "reads_debounced": tally["debounced"], "reads_not_taken": tally["lost"], "lost": lost_count,
        "lost_in_flight_at_sigkill": len(in_flight), "lost_in_flight_from_app_tna_queue": in_flight_queued,
        "lost_reads": lost, "hub_logged_reads": len(hub_reads), "app_tna_queued": len(queued),
        "app_tna_debounced": debounced, "arrivals": len(arrivals), "punches_taken_unique": len(counts),
        "service_instances": instances, "unknown_arrivals": [list(p) for p in unknown],
        "unexpected_fatal_lines": fatal, "sigterm_stop_status": args.sigterm_status,
        "duplicates": duplicates, "crashes": args.crashes, "final_stop_status": args.final_status,
        "backup_files_left": args.backup_left, "quarantined": args.quarantined, "uci_changes": args.uci_changes,
        "slope_window_from_second": args.warmup, "slope_window_minutes": round(window_minutes, 2),
        "rss_slope_kib_per_minute": None if rss_slope is None else round(rss_slope, 1),
        "fd_slope_per_minute": None if fd_slope is None else round(fd_slope, 2),
        "thread_slope_per_minute": None if thread_slope is None else round(thread_slope, 2),
        "at_rest_end_minus_start": rest,
        "log_warnings_and_errors": levels, "events": events, "samples": samples, "failures": failures,
    }
    with open(f"{args.out}/results.json", "w") as out:
        json.dump(results, out, indent=2)
    svg_chart(samples, events, f"{args.out}/samples.svg")

    lines = ["", f"Soak run: {args.minutes} min, load average at the end {args.load_average}, "
                 f"system bus {args.system_bus} ({args.uci_changes} UCI changes)", "",
             " minute   pid      RSS MiB   fds  threads  CPU %",
             " ------   -------  -------   ---  -------  -----"]
    for s in samples:
        cpu = "-" if s["cpu_percent"] is None else f"{s['cpu_percent']:.1f}"
        lines.append(f" {s['second'] / 60:6.1f}   {s['pid']:<7}  {s['rss_kib'] / 1024:7.1f}   {s['fds']:3}  "
                     f"{s['threads']:7}  {cpu:>5}")

    def show(value, unit, scale=1.0):
        return "n/a (too few samples)" if value is None else f"{value * scale:+.2f} {unit}"

    lines += ["",
              f" taps sent                      {taps} (the reader pauses 500 ms after each read)",
              f" reads by the reader            {len(reads)} (its own record): taken by the service "
              f"{tally['taken']}, refused by it {tally['refused']}, debounced {tally['debounced']}, "
              f"not taken {tally['lost']}",
              f" the hub's log                  {len(hub_reads)} reads, {len(queued)} punches queued, "
              f"{debounced} debounced",
              f" punches at the service         {len(counts)} distinct taken, {len(arrivals)} arrivals "
              f"over {instances} service runs",
              f" lost                           {lost_count}",
              f" lost in flight at the SIGKILL  {len(in_flight)} (read at most {IN_FLIGHT_SECONDS:.0f} s before it; "
              f"{in_flight_queued} of them already in app-tna's queue)",
              f" duplicates                     {len(duplicates)}",
              f" arrivals of no read            {len(unknown)}",
              f" backup files left, quarantined {args.backup_left}, {args.quarantined}",
              f" FATAL lines not a request's    {len(fatal)}",
              f" crashes                        {args.crashes}; SIGTERM stop status in the run {args.sigterm_status}, "
              f"at the end {args.final_status}",
              f" slopes over the last {window_minutes:.1f} min (from minute {args.warmup / 60:.1f}):",
              f"   resident memory {show(rss_slope, 'MiB/min', 1 / 1024)}, descriptors "
              f"{show(fd_slope, '/min')}, threads {show(thread_slope, '/min')}"]
    if rest:
        lines.append(f" at rest, end minus start: resident memory {rest['rss_kib'] / 1024:+.1f} MiB, "
                     f"descriptors {rest['fds']:+d}, threads {rest['threads']:+d}")
    for duplicate in duplicates:
        lines.append(f"   duplicate {duplicate['tag']} {duplicate['timestamp']} (minute {duplicate['second'] / 60:.1f}): "
                     f"{', '.join(duplicate['arrived'])}; near: "
                     + "; ".join(f"{e['event']} at minute {e['second'] / 60:.1f}" for e in duplicate["events_within_20s"]))
    for story in lost[:20]:
        lines.append(f"   lost{' in flight' if story['in_flight_at_sigkill'] else ''} {story['tag']} read at minute {story['minute']:.2f}: hub logged the read "
                     f"{'yes' if story['hub_logged_the_read'] else 'no'}, app-tna queued it "
                     f"{'yes' if story['app_tna_queued_it'] else 'no'}; "
                     + (story.get("next_signal", "no hub signal after it")) + "; near: "
                     + "; ".join(f"{e['event']} at minute {e['second'] / 60:.1f}" for e in story["events_within_20s"]))
    for line in fatal[:10]:
        lines.append(f"   FATAL: {line[:200]}")
    lines.append("")
    lines.append(" RESULT: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    text = "\n".join(lines) + "\n"
    with open(f"{args.out}/table.txt", "w") as table:
        table.write(text)
    sys.stdout.write(text)
    print(f" files: {args.out}/results.json, {args.out}/samples.svg, {args.out}/table.txt")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
