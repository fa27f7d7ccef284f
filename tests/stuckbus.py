#!/usr/bin/python3
"""A stand-in for a stuck bus daemon: it takes every connection on a Unix socket, answers the start of
the authentication handshake, and then says nothing more while it keeps the connection open.

    stuckbus.py PATH first-line   answers only the first line (AUTH) with OK
    stuckbus.py PATH handshake    answers the whole handshake (AUTH, NEGOTIATE_UNIX_FD), never Hello

Prints "listening unix:path=PATH" once clients may connect, then "connected" for each connection.
"""

import os
import selectors
import socket
import sys

GUID = "0123456789abcdef0123456789abcdef"
ANSWERS = {b"AUTH": f"OK {GUID}\r\n".encode(), b"NEGOTIATE_UNIX_FD": b"AGREE_UNIX_FD\r\n"}


def answer(client, state, mode):
    data = client.recv(4096)
    if not data:
        return False
    state["pending"] += data
    # Lines up to BEGIN; what follows it is the binary protocol, which is never answered.
    while not state["begun"] and b"\r\n" in state["pending"]:
        line, _, state["pending"] = state["pending"].partition(b"\r\n")
        command = line.lstrip(b"\0").split(b" ")[0]
        state["begun"] = command == b"BEGIN"
        if command in ANSWERS and (mode == "handshake" or state["lines"] == 0):
            client.sendall(ANSWERS[command])
        state["lines"] += 1
    return True


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(64)
    selector = selectors.DefaultSelector()
    selector.register(server, selectors.EVENT_READ)
    print(f"listening unix:path={path}", flush=True)
    while True:
        for key, _ in selector.select():
            if key.fileobj is server:
                client, _ = server.accept()
                selector.register(client, selectors.EVENT_READ, {"pending": b"", "lines": 0, "begun": False})
                print("connected", flush=True)
            elif not answer(key.fileobj, key.data, mode):
                selector.unregister(key.fileobj)
                key.fileobj.close()


if __name__ == "__main__":
    main()
