"""One side of a SPAKE2 exchange with python3-spake2, for interop tests.

Usage: spake2_peer.py ROLE PASSWORD_HEX ID_A_HEX ID_B_HEX   (ROLE is A or B)

Writes this side's message as one hex line, reads the peer's message as one hex line,
then writes the key as one hex line, or "error NAME" when finishing fails.
"""
import sys
from binascii import hexlify, unhexlify

from spake2 import SPAKE2_A, SPAKE2_B


def main():
    role, password, id_a, id_b = sys.argv[1], *map(unhexlify, sys.argv[2:5])
    side = SPAKE2_A if role == "A" else SPAKE2_B
    peer = side(password, idA=id_a, idB=id_b)
    print(hexlify(peer.start()).decode("ascii"), flush=True)
    line = sys.stdin.readline().strip()
    try:
        key = peer.finish(unhexlify(line))
    except Exception as e:  # report any refusal to the test instead of a traceback
        print("error " + type(e).__name__, flush=True)
        return
    print(hexlify(key).decode("ascii"), flush=True)


if __name__ == "__main__":
    main()
