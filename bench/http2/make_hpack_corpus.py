#!/usr/bin/env python3
"""Writes a bench_hpack corpus from hpack-test-case stories: each story becomes a stream with
its encoder's blocks and plain header lists (little-endian 32-bit integers, magic "HPK1")."""
import glob, json, struct, sys

def u32(n):
    return struct.pack('<I', n)

def main(story_dir, out_path):
    streams = []
    for path in sorted(glob.glob(story_dir + '/*.json')):
        cases = json.load(open(path))['cases']
        streams.append((cases[0].get('header_table_size', 4096), cases))
    out = bytearray(b'HPK1' + u32(len(streams)))
    for table_size, cases in streams:
        out += u32(table_size) + u32(len(cases))
        for case in cases:
            wire = bytes.fromhex(case['wire'])
            out += u32(len(case['headers'])) + u32(len(wire)) + wire
            for header in case['headers']:
                for text in next(iter(header.items())):
                    data = text.encode()
                    out += u32(len(data)) + data
    open(out_path, 'wb').write(out)

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
