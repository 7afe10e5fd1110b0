"""Prints what the intelhex module reads from a HEX file, for comparison by the tests.

Output: a line "start XXXXXXXX" (start linear address), "start CS:IP" (start segment
address) or "start none", then one line "ADDRESS HEXBYTES" per contiguous run of data.
"""
import sys

import intelhex


def main(path):
    image = intelhex.IntelHex(path)
    start = image.start_addr or {}
    if "EIP" in start:
        print("start %08X" % start["EIP"])
    elif "CS" in start:
        print("start %04X:%04X" % (start["CS"], start["IP"]))
    else:
        print("start none")
    for begin, end in image.segments():
        print("%08X %s" % (begin, bytes(image.tobinarray(start=begin, size=end - begin)).hex()))


if __name__ == "__main__":
    main(sys.argv[1])
