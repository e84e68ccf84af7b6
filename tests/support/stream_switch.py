#!/usr/bin/env python3
"""A TCP server that splits connections by their first byte.

Usage: stream_switch.py <address> <port> <forward address> <forward port>
'S': an endless stream of bytes, until the peer goes ("streamed <n>" lines
on standard output, at most one a second, say how far it got).
'E': the rest of the connection echoed.
Anything else: the whole connection, first byte included, carried to the
forward address (the manager, for the device's own session).
Prints "ready" once it listens.
"""
import socket
import sys
import threading
import time

streamed = 0
lock = threading.Lock()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, forward):
    global streamed
    first = conn.recv(1)
    if first == b"S":
        chunk = b"x" * 65536
        try:
            while True:
                n = conn.send(chunk)
                with lock:
                    streamed += n
        except OSError:
            pass
    elif first == b"E":
        pump(conn, conn)
    elif first:
        upstream = socket.create_connection(forward)
        upstream.sendall(first)
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)
    conn.close()


def report():
    last = -1
    while True:
        time.sleep(1)
        with lock:
            now = streamed
        if now != last:
            print(f"streamed {now}", flush=True)
            last = now


def main(address, port, forward_address, forward_port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, int(port)))
    server.listen(64)
    threading.Thread(target=report, daemon=True).start()
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, (forward_address, int(forward_port))), daemon=True).start()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
