#!/usr/bin/python3
"""Times reading and writing back one ~300 KiB Intel HEX image with binary_parser, srec_cat and the
Python intelhex module, in one run on the same file, and prints the ratios.

Usage: /usr/bin/python3 bench/hex_compare.py BUILD_DIR/bench/binary_parser_bench [REPEATS]

The image is made by srec_cat: 300 KiB of random data from 0x08000000 in 32-byte records, with a
few holes, over five 64 KiB segments, with a start address. binary_parser is timed by its Google
Benchmark case BM_ReadFileAndSaveHex (file in, file out); srec_cat as a whole process (its start-up,
measured on a one-record file, is shown apart); intelhex in-process (load + write_hex_file).
All times are CPU times (user + system), so that other load on the machine does not count.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import resource

import intelhex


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


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="hex_compare.") as work:
        image = os.path.join(work, "image.hex")
        out = os.path.join(work, "out.hex")
        tiny = os.path.join(work, "tiny.hex")
        subprocess.run(["srec_cat",
                        "-generate", "0x08000000", "0x08020000", "-random",
                        "-generate", "0x08020010", "0x08040000", "-random",
                        "-generate", "0x08040400", "0x0804B400", "-random",
                        "-execution-start-address=0x08000145",
                        "-o", image, "-intel", "-obs=32"], check=True)
        subprocess.run(["srec_cat", "-generate", "0", "16", "-constant", "0", "-o", tiny, "-intel"], check=True)
        data_bytes = len(intelhex.IntelHex(image))
        file_bytes = os.path.getsize(image)

        env = dict(os.environ, PELTAGUI_BENCH_HEX=image)
        result = subprocess.run([bench, "--benchmark_filter=BM_ReadFileAndSaveHex|BM_ParseHex|BM_WriteHexText",
                                 "--benchmark_format=json", "--benchmark_min_time=1"],
                                env=env, check=True, capture_output=True, text=True)
        ours = {b["name"]: b["cpu_time"] / 1000.0 for b in json.loads(result.stdout)["benchmarks"]}  # ms -> s

        srec_min, srec_med = best_of(repeats, lambda: subprocess.run(
            ["srec_cat", image, "-intel", "-o", out, "-intel", "-obs=32"], check=True))
        start_min, _ = best_of(repeats, lambda: subprocess.run(
            ["srec_cat", tiny, "-intel", "-o", out, "-intel"], check=True))

        def python_round_trip():
            ih = intelhex.IntelHex(image)
            ih.write_hex_file(out)

        py_min, py_med = best_of(max(3, repeats // 4), python_round_trip)

    ours_rt = ours["BM_ReadFileAndSaveHex"]
    print(f"image: {data_bytes} data bytes, {file_bytes} bytes of HEX text")
    print(f"binary_parser parse_hex (text in memory):   {ours['BM_ParseHex'] * 1e3:8.2f} ms")
    print(f"binary_parser to_hex_text (text in memory): {ours['BM_WriteHexText'] * 1e3:8.2f} ms")
    print(f"binary_parser parse_hex_file + save_hex:    {ours_rt * 1e3:8.2f} ms")
    print(f"srec_cat read + write (process, best/med):  {srec_min * 1e3:8.2f} / {srec_med * 1e3:.2f} ms"
          f"  (start-up on a one-record file: {start_min * 1e3:.2f} ms)")
    print(f"intelhex load + write_hex_file (best/med):  {py_min * 1e3:8.2f} / {py_med * 1e3:.2f} ms")
    print(f"ratio srec_cat / binary_parser:                {srec_min / ours_rt:8.1f}x"
          f"  (without start-up: {(srec_min - start_min) / ours_rt:.1f}x)")
    print(f"ratio intelhex / binary_parser:                {py_min / ours_rt:8.1f}x")


if __name__ == "__main__":
    main()
