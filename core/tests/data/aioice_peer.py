"""An independent ICE peer (aioice) for interop tests, on 127.0.0.1 only.

Usage: aioice_peer.py controlling|controlled

Standard output, one item a line: "ufrag <u>", "pwd <p>", "cand <candidate>"..., "end";
later "connected" (or "failed <why>") and then "echo" once per datagram it sent back.
Standard input, the peer's side: "ufrag <u>", "pwd <p>", "cand <candidate>"..., "end";
after that, end of file or "quit" ends the program. Every datagram received after the
connection is sent back prefixed with "echo:". The whole run is bounded in time.
"""

import asyncio
import sys

import aioice
import aioice.ice

RUN_LIMIT = 60  # seconds


# aioice gathers on every interface and leaves loopback out; the tests need loopback only.
def loopback_only(use_ipv4, use_ipv6):
    return ["127.0.0.1"]


aioice.ice.get_host_addresses = loopback_only


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def read_line(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return line.rstrip("\n") if line else None


async def echo(connection):
    while True:
        data = await connection.recv()
        await connection.send(b"echo:" + data)
        say("echo")


async def main(controlling):
    loop = asyncio.get_running_loop()
    connection = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await connection.gather_candidates()
    say("ufrag " + connection.local_username)
    say("pwd " + connection.local_password)
    for candidate in connection.local_candidates:
        say("cand " + candidate.to_sdp())
    say("end")

    while True:
        line = await read_line(loop)
        if line is None:
            return 1
        if line == "end":
            break
        key, _, value = line.partition(" ")
        if key == "ufrag":
            connection.remote_username = value
        elif key == "pwd":
            connection.remote_password = value
        elif key == "cand":
            await connection.add_remote_candidate(aioice.Candidate.from_sdp(value))
    await connection.add_remote_candidate(None)

    try:
        await asyncio.wait_for(connection.connect(), 20)
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        say("failed " + type(e).__name__)
        await connection.close()
        return 1
    say("connected")

    echoing = asyncio.ensure_future(echo(connection))
    while True:
        line = await read_line(loop)
        if line is None or line == "quit":
            break
    echoing.cancel()
    await connection.close()
    return 0


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    if role not in ("controlling", "controlled"):
        sys.stderr.write("usage: aioice_peer.py controlling|controlled\n")
        sys.exit(2)
    try:
        code = asyncio.run(asyncio.wait_for(main(role == "controlling"), RUN_LIMIT))
    except asyncio.TimeoutError:
        code = 3
    sys.exit(code)
