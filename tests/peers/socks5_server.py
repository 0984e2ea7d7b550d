#!/usr/bin/env python3
"""A small scripted SOCKS5 server for the tests, on loopback only.

It speaks enough of RFC 1928 / RFC 1929 for CONNECT, BIND and UDP ASSOCIATE, and can be told
to misbehave. It prints "PORT <n>" on its first line once it listens, then serves until it is
killed.

  --mode normal          a well-behaved server
  --mode refuse-method   answers every greeting with method 0xFF
  --mode atyp4           answers requests with an IPv6 (ATYP 4) bound address
  --mode short           sends 6 bytes of the request reply, then closes
  --mode split           sends every answer one byte at a time, 20 ms apart
  --user U --password P  demand username/password authentication
"""
import argparse
import select
import socket
import struct
import sys
import threading
import time

ARGS = None


def send(sock, data):
    if ARGS.mode == "split":
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            time.sleep(0.02)
    else:
        sock.sendall(data)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError()
        buf += chunk
    return buf


def reply(sock, rep, ip="0.0.0.0", port=0):
    if ARGS.mode == "atyp4":
        send(sock, b"\x05\x00\x00\x04" + b"\x00" * 15 + b"\x01" + struct.pack(">H", port))
        return rep == 0
    msg = b"\x05" + bytes([rep]) + b"\x00\x01" + socket.inet_aton(ip) + struct.pack(">H", port)
    if ARGS.mode == "short":
        send(sock, msg[:6])
        return False
    send(sock, msg)
    return rep == 0


def pipe(a, b):
    socks = [a, b]
    try:
        while True:
            r, _, _ = select.select(socks, [], [], 60)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


def udp_relay(ctrl, client_ip):
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    # BND.ADDR 0.0.0.0: the client must use the proxy's address.
    if not reply(ctrl, 0, "0.0.0.0", relay.getsockname()[1]):
        return
    client = None
    try:
        while True:
            r, _, _ = select.select([ctrl, relay], [], [], 60)
            if not r:
                return
            if ctrl in r:
                if not ctrl.recv(1):
                    return
            if relay in r:
                data, frm = relay.recvfrom(65536)
                if frm[0] == client_ip and (client is None or frm == client):
                    if len(data) < 10 or data[2] != 0 or data[3] != 1:
                        continue
                    client = frm
                    dst = socket.inet_ntoa(data[4:8])
                    port = struct.unpack(">H", data[8:10])[0]
                    relay.sendto(data[10:], (dst, port))
                elif client is not None:
                    head = b"\x00\x00\x00\x01" + socket.inet_aton(frm[0]) + struct.pack(">H", frm[1])
                    relay.sendto(head + data, client)
    finally:
        relay.close()


def serve(conn, addr):
    try:
        ver, n = recv_exact(conn, 2)
        methods = recv_exact(conn, n)
        want = 2 if ARGS.user is not None else 0
        if ARGS.mode == "refuse-method" or want not in methods:
            send(conn, b"\x05\xff")
            return
        send(conn, bytes([5, want]))
        if want == 2:
            _, ulen = recv_exact(conn, 2)
            user = recv_exact(conn, ulen)
            plen = recv_exact(conn, 1)[0]
            password = recv_exact(conn, plen)
            good = user.decode() == ARGS.user and password.decode() == ARGS.password
            send(conn, b"\x01" + (b"\x00" if good else b"\x01"))
            if not good:
                return
        ver, cmd, _, atyp = recv_exact(conn, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(conn, 4))
        elif atyp == 3:
            host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
        else:
            reply(conn, 8)
            return
        port = struct.unpack(">H", recv_exact(conn, 2))[0]
        if cmd == 1:
            try:
                target = socket.create_connection((host, port), timeout=5)
            except OSError:
                reply(conn, 5)
                return
            if reply(conn, 0, "127.0.0.1", target.getsockname()[1]):
                pipe(conn, target)
            target.close()
        elif cmd == 2:
            lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            lsock.bind(("127.0.0.1", 0))
            lsock.listen(1)
            if not reply(conn, 0, "0.0.0.0", lsock.getsockname()[1]):
                return
            lsock.settimeout(30)
            try:
                peer, paddr = lsock.accept()
            except OSError:
                reply(conn, 1)
                return
            finally:
                lsock.close()
            if reply(conn, 0, paddr[0], paddr[1]):
                pipe(conn, peer)
            peer.close()
        elif cmd == 3:
            udp_relay(conn, addr[0])
        else:
            reply(conn, 7)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="normal")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    ARGS = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, addr = srv.accept()
        threading.Thread(target=serve, args=(conn, addr), daemon=True).start()


if __name__ == "__main__":
    main()
