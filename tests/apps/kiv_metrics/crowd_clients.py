#!/usr/bin/env python3
"""crowd_clients.py PORT SECONDS IDLE SLOW ADDRESS...: for SECONDS, keeps IDLE
connections that send nothing and SLOW ones that send a request one byte every
half second, never finishing it, open to 127.0.0.1:PORT from the given source
addresses in turn, opening a new one (at most 500 a second) whenever the
server closes or refuses one. Prints how many connections it opened and how many the server closed."""
import selectors
import socket
import sys
import time

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow" + b"x" * 4096


def main():
    port, seconds, idle, slow = (int(word) for word in sys.argv[1:5])
    addresses = sys.argv[5:]
    selector = selectors.DefaultSelector()
    clients = {}  # socket -> bytes of REQUEST sent, None for an idle client
    opened = closed = 0
    next_address = 0

    def open_one(sent):
        nonlocal opened, next_address
        client = socket.socket()
        client.setblocking(False)
        client.bind((addresses[next_address % len(addresses)], 0))
        next_address += 1
        try:
            client.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        selector.register(client, selectors.EVENT_READ)
        clients[client] = sent
        opened += 1

    for _ in range(idle):
        open_one(None)
    for _ in range(slow):
        open_one(0)
    to_open = []  # what the closed connections were
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.3):
            client = key.fileobj
            sent = clients.pop(client)
            selector.unregister(client)
            client.close()
            closed += 1
            to_open.append(sent if sent is None else 0)
        for sent in to_open[:100]:
            open_one(sent)
        del to_open[:100]
        time.sleep(0.2)
        for client, sent in list(clients.items()):
            if sent is not None and sent < len(REQUEST):
                try:
                    client.send(REQUEST[sent:sent + 1])
                    clients[client] = sent + 1
                except OSError:
                    pass  # the server closed it; the selector says so
    print(f"crowd: {opened} connections opened, {closed} closed by the server")


if __name__ == "__main__":
    main()
