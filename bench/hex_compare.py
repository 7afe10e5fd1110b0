#!/usr/bin/python3
"""Times reading and writing back Intel HEX images with binary_parser, srec_cat and the Python
intelhex module on the same files, prints the ratios, and measures the peak memory of
`peltagui-cli hex copy` on the large image.

Usage: /usr/bin/python3 bench/hex_compare.py BUILD_DIR/bench/binary_parser_bench [REPEATS] [--cli PATH]

PATH defaults to BUILD_DIR/cli/peltagui-cli. Both images are made by srec_cat:
- firmware: 300 KiB of random data from 0x08000000 in 32-byte records, with a few holes, over five
  64 KiB segments, with a start address (the size of a device's firmware);
- large: 4 MiB of random data from 0x08000000 in 16-byte records, with one hole, with a start
  address (about 11 MB of text, a large user file).

Method. Every time is CPU time (user + system), the best of REPEATS runs, so that other load on the
machine does not count; the median is shown too. Start-up of a process counts for no tool:
- binary_parser is timed in-process by its Google Benchmark case BM_ReadFileAndSaveHex
  (parse_hex_file + save_hex: file in, file out);
- srec_cat runs as a process; the same command on a one-record file (its start-up: loading the
  program, parsing arguments, opening files) is subtracted;
- intelhex is timed in-process (IntelHex(file) + write_hex_file), the module already imported;
- `peltagui-cli hex copy` is shown the same way as srec_cat (process minus the one-record file),
  for the figure a user sees.
Memory: the maximum resident set size that /usr/bin/time -v reports for `peltagui-cli hex copy` on
the large image, minus the same for the one-record file (the process baseline: program, libraries,
allocator). The target is at most twice the data bytes.

The script exits with status 1 when a target is missed: read + write at least 5 times faster than
srec_cat on both images, and the memory above.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import resource

import intelhex

SPEED_TARGET = 5.0  # times faster than srec_cat
MEMORY_TARGET = 2.0  # times the data bytes above the process baseline

IMAGES = [
    ("firmware", 32, [
        "-generate", "0x08000000", "0x08020000", "-random",
        "-generate", "0x08020010", "0x08040000", "-random",
        "-generate", "0x08040400", "0x0804B400", "-random"]),
    ("large", 16, [
        "-generate", "0x08000000", "0x08200000", "-random",
        "-generate", "0x08200100", "0x08400100", "-random"]),
]


def cpu_now():
    """CPU seconds (user + system) of this process and its finished children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best_of(repeats, action):
    """Best and median CPU time of `action`: on a shared machine wall time mostly measures waiting."""
    times = []
    for _ in range(repeats):
        start = cpu_now()
        action()
        times.append(cpu_now() - start)
    return min(times), statistics.median(times)


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def max_rss_kib(command):
    """Maximum resident set size of `command` in KiB, as /usr/bin/time -v reports it."""
    result = subprocess.run(["/usr/bin/time", "-v"] + command, check=True, capture_output=True, text=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))


def ours_in_process(bench, image):
    env = dict(os.environ, PELTAGUI_BENCH_HEX=image)
    result = subprocess.run([bench, "--benchmark_filter=BM_ReadFileAndSaveHex|BM_ParseHex|BM_WriteHexText",
                             "--benchmark_format=json", "--benchmark_min_time=1"],
                            env=env, check=True, capture_output=True, text=True)
    return {b["name"]: b["cpu_time"] / 1000.0 for b in json.loads(result.stdout)["benchmarks"]}  # ms -> s


def main():
    args = sys.argv[1:]
    cli = None
    if "--cli" in args:
        at = args.index("--cli")
        cli = args[at + 1]
        del args[at:at + 2]
    if not args:
        sys.exit(__doc__)
    bench = args[0]
    repeats = int(args[1]) if len(args) > 1 else 20
    if cli is None:
        cli = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(bench))), "cli", "peltagui-cli")
    missed = []

    with tempfile.TemporaryDirectory(prefix="hex_compare.") as work:
        out = os.path.join(work, "out.hex")
        tiny = os.path.join(work, "tiny.hex")
        run(["srec_cat", "-generate", "0", "16", "-constant", "0", "-o", tiny, "-intel"])
        srec_start, _ = best_of(repeats, lambda: run(["srec_cat", tiny, "-intel", "-o", out, "-intel"]))
        cli_start, _ = best_of(repeats, lambda: run([cli, "hex", "copy", tiny, out]))

        for name, block_size, generators in IMAGES:
            image = os.path.join(work, name + ".hex")
            run(["srec_cat"] + generators + ["-execution-start-address=0x08000145",
                                             "-o", image, "-intel", f"-obs={block_size}"])
            data_bytes = len(intelhex.IntelHex(image))
            file_bytes = os.path.getsize(image)

            ours = ours_in_process(bench, image)
            srec_min, srec_med = best_of(repeats, lambda: run(
                ["srec_cat", image, "-intel", "-o", out, "-intel", f"-obs={block_size}"]))
            cli_min, cli_med = best_of(repeats, lambda: run([cli, "hex", "copy", image, out]))

            def python_round_trip():
                ih = intelhex.IntelHex(image)
                ih.write_hex_file(out)

            py_min, py_med = best_of(max(1, repeats // (4 if data_bytes < 1 << 20 else 10)), python_round_trip)

            ours_rt = ours["BM_ReadFileAndSaveHex"]
            srec = srec_min - srec_start
            ratio = srec / ours_rt
            print(f"== {name} image: {data_bytes} data bytes, {file_bytes} bytes of HEX text, {block_size}-byte records")
            print(f"binary_parser parse_hex (text in memory):   {ours['BM_ParseHex'] * 1e3:9.2f} ms"
                  f"  ({file_bytes / ours['BM_ParseHex'] / 1e6:.0f} MB/s of text)")
            print(f"binary_parser to_hex_text (text in memory): {ours['BM_WriteHexText'] * 1e3:9.2f} ms")
            print(f"binary_parser parse_hex_file + save_hex:    {ours_rt * 1e3:9.2f} ms")
            print(f"srec_cat read + write, process (best/med):  {srec_min * 1e3:9.2f} / {srec_med * 1e3:.2f} ms"
                  f"  (start-up: {srec_start * 1e3:.2f} ms)")
            print(f"peltagui-cli hex copy, process (best/med):  {cli_min * 1e3:9.2f} / {cli_med * 1e3:.2f} ms"
                  f"  (start-up: {cli_start * 1e3:.2f} ms, without: {(cli_min - cli_start) * 1e3:.2f} ms)")
            print(f"intelhex load + write_hex_file (best/med):  {py_min * 1e3:9.2f} / {py_med * 1e3:.2f} ms")
            print(f"ratio srec_cat / binary_parser, start-up excluded: {ratio:6.1f}x (target {SPEED_TARGET:.0f}x)")
            print(f"ratio intelhex / binary_parser:                    {py_min / ours_rt:6.1f}x")
            if ratio < SPEED_TARGET:
                missed.append(f"{name}: {ratio:.1f}x faster than srec_cat")

            if name == "large":
                base = max_rss_kib([cli, "hex", "copy", tiny, out])
                peak = max_rss_kib([cli, "hex", "copy", image, out])
                above = (peak - base) * 1024
                print(f"peltagui-cli hex copy max RSS: {peak} KiB, one-record file {base} KiB, above baseline "
                      f"{above / 1e6:.1f} MB = {above / data_bytes:.2f} x data (target {MEMORY_TARGET:.0f} x)")
                if above > MEMORY_TARGET * data_bytes:
                    missed.append(f"memory {above / data_bytes:.2f} x data")
            print()

    if missed:
        print("targets missed: " + "; ".join(missed))
        sys.exit(1)
    print("targets met")


if __name__ == "__main__":
    main()
