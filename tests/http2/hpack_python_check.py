#!/usr/bin/python3
"""Decodes header blocks with Debian's python3-hpack and compares them with the lists they were
made from. Input file: one block per line, as fields separated by spaces, each "x" and hex
digits: a context name (a new name starts a new decoder), the block, then each header's name
and value. Prints one
summary line and exits 0 when every block decodes to its list, else reports the first
difference and exits 1."""
import sys

import hpack


def main(path):
    decoder = None
    context = None
    blocks = headers = 0
    with open(path) as lines:
        for number, line in enumerate(lines, 1):
            fields = [bytes.fromhex(field[1:]) for field in line.split()]
            name = fields[0].decode()
            if name != context:
                context = name
                decoder = hpack.Decoder(max_header_list_size=1 << 20)
                decoder.max_allowed_table_size = 65536
            block = fields[1]
            want = [(fields[i], fields[i + 1]) for i in range(2, len(fields), 2)]
            try:
                got = [(bytes(n), bytes(v)) for n, v in decoder.decode(block, raw=True)]
            except hpack.HPACKError as e:
                print(f'line {number} ({context}): hpack refused the block: {e!r}')
                return 1
            if got != want:
                for i, (g, w) in enumerate(zip(got, want)):
                    if g != w:
                        print(f'line {number} ({context}): header {i} is {g!r}, want {w!r}')
                        break
                else:
                    print(f'line {number} ({context}): {len(got)} headers, want {len(want)}')
                return 1
            blocks += 1
            headers += len(want)
    print(f'decoded {blocks} blocks, {headers} headers')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
