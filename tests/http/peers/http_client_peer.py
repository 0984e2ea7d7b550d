#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the HTTP client's peer tests (loopback only).

Prints "PORT <n>" on stdout once listening. Behaviour is chosen by the request path; with
--trickle every response is written one byte per send.
"""
import socket
import socketserver
import struct
import sys
import time

TRICKLE = "--trickle" in sys.argv


def body_bytes(n, start=0):
    return bytes(((start + i) * 7 + 3) % 251 for i in range(n))


class Handler(socketserver.BaseRequestHandler):
    def send(self, data):
        if TRICKLE:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(data)):
                self.request.sendall(data[i:i + 1])
        else:
            self.request.sendall(data)

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.request.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def read_body(self, n):
        while len(self.buf) < n:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        body, self.buf = self.buf[:n], self.buf[n:]
        return body

    def reply(self, status, body=b"", headers=(), length=True):
        lines = ["HTTP/1.1 %d X" % status]
        lines += list(headers)
        if length:
            lines.append("Content-Length: %d" % len(body))
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def handle(self):
        self.buf = b""
        while True:
            head = self.read_head()
            if head is None:
                return
            lines = head.split("\r\n")
            method, target = lines[0].split(" ")[0:2]
            hdr = {}
            for l in lines[1:]:
                if ":" in l:
                    k, v = l.split(":", 1)
                    hdr[k.strip().lower()] = v.strip()
            body = b""
            if "content-length" in hdr:
                body = self.read_body(int(hdr["content-length"]))
            path, _, query = target.partition("?")
            rng = None
            if "range" in hdr and hdr["range"].startswith("bytes="):
                rng = int(hdr["range"][6:].split("-")[0])
            if not self.dispatch(method, path, query, hdr, body, rng, head):
                return

    def dispatch(self, method, path, query, hdr, body, rng, head):
        parts = path.strip("/").split("/")
        name = parts[0]
        if name == "bytes":  # /bytes/N[?norange][&cut=K]
            n = int(parts[1])
            data = body_bytes(n)
            cut = None
            for q in query.split("&"):
                if q.startswith("cut="):
                    cut = int(q[4:])
            if rng is not None and "norange" not in query and rng <= n:
                part = data[rng:]
                self.reply(206, part, ["Content-Range: bytes %d-%d/%d" % (rng, n - 1, n)]
                           if n > 0 else [])
                return True
            if cut is not None and rng is None:
                # Announce everything, send only `cut` bytes, then close (a lost connection).
                self.send(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n).encode() + data[:cut])
                return False
            self.reply(200, data)
            return True
        if name == "wrongstart":  # a 206 from offset 0 whatever was asked
            data = body_bytes(1000)
            if rng:
                self.reply(206, data, ["Content-Range: bytes 0-999/1000"])
            else:
                self.reply(200, data)
            return True
        if name == "chunked":
            trailers = "trailer" in query
            pieces = [b"hello ", b"chunked ", b"world" * 50]
            out = b""
            for p in pieces:
                out += b"%x;ext=1\r\n" % len(p) + p + b"\r\n"
            out += b"0\r\n"
            if trailers:
                out += b"X-Checksum: 42\r\nSet-Cookie: secret=1\r\n"
            out += b"\r\n"
            h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
            if trailers:
                h += "Trailer: X-Checksum\r\n"
            self.send(h.encode() + b"\r\n")
            # Sizes split across writes: the size line's CR and LF in different segments.
            for i in range(0, len(out), 7):
                self.send(out[i:i + 7])
                time.sleep(0.001)
            return True
        if name == "chunked17":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"00000000000000005\r\nhello\r\n0\r\n\r\n")
            return False
        if name == "r416":
            if rng is not None:
                self.reply(416, b"range error body")
            else:
                self.reply(200, body_bytes(300))
            return True
        if name == "always416":
            self.reply(416, b"range error body")
            return True
        if name == "r304":
            self.reply(304, length=False)
            return True
        if name == "r503":
            self.reply(503, b"busy")
            return True
        if name == "r401":
            self.reply(401, b"who are you", ["WWW-Authenticate: Basic realm=x"])
            return True
        if name == "bighead":  # a head longer than the client's 10240-byte head buffer
            self.reply(200, b"x", ["X-Pad: " + "p" * 12000])
            return True
        if name == "r404":
            self.reply(404, b"not found body")
            return True
        if name == "r500":
            self.reply(500, b"server error page")
            return True
        if name == "closenolen":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_bytes(5000))
            return False
        if name == "resetnolen":  # a body without length cut by a reset, not a close
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_bytes(5000))
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
            return False
        if name == "overlong":  # /overlong/N: N bytes announced, more sent after them
            n = int(parts[1])
            self.send(("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                       % n).encode())
            self.send(body_bytes(n) + b"X" * 3000)
            return False
        if name == "stall":  # no length, then silence
            self.send(b"HTTP/1.1 200 OK\r\n\r\n" + body_bytes(100))
            time.sleep(5)
            return False
        if name == "dupcl":  # two different lengths: where the body ends is a guess
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n" +
                      body_bytes(50))
            return False
        if name == "samecl":  # the same length twice
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nContent-Length: 50\r\n\r\n" +
                      body_bytes(50))
            return True
        if name == "bigerror":  # /bigerror/N: a 500 whose body is N bytes
            n = int(parts[1])
            line = b"disk quota of the service exceeded\r\n"
            self.send(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n\r\n" % n)
            block = (line * (65536 // len(line) + 1))[:65536]
            sent = 0
            try:
                while sent < n:
                    k = min(len(block), n - sent)
                    self.request.sendall(block[:k])
                    sent += k
            except OSError:
                pass  # the client stopped reading, as it should
            return False
        if name == "trickle":  # /trickle/N: N announced bytes, one every 0.5 s
            n = int(parts[1])
            data = body_bytes(n)
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            try:
                for i in range(n):
                    self.request.sendall(data[i:i + 1])
                    time.sleep(0.5)
            except OSError:
                pass
            return False
        if name == "slow":
            time.sleep(3)
            self.reply(200, b"late")
            return True
        if name == "setcookie":
            self.reply(200, b"ok", ["Set-Cookie: sid=abc123; Path=/",
                                    "Set-Cookie: other=x; Domain=example.org"])
            return True
        if name == "echohead":
            self.reply(200, head.encode("latin-1"))
            return True
        if name == "goto":  # /goto?URL: a redirect to any URL
            self.reply(302, b"", ["Location: " + query])
            return True
        if name == "loop":
            self.reply(302, b"", ["Location: /loop"])
            return True
        if name == "redir":  # /redir/N -> /redir/N-1 ... /redir/0 -> 200
            n = int(parts[1])
            if n == 0:
                self.reply(200, b"arrived")
            else:
                self.reply(302, b"", ["Location: /redir/%d" % (n - 1)])
            return True
        if name == "echo":  # POST body back, with the Range line it saw
            self.reply(200, body, ["X-Range: %s" % hdr.get("range", "")])
            return True
        if name == "upresume":  # an upload receiver that already holds 100 bytes
            start = rng or 0
            if start != 100:
                held = 100
            else:
                held = 100 + len(body)
                Handler.uploaded = body
            self.reply(206, b"", ["Range: bytes=%d-" % held])
            return True
        if name == "uploaded":  # what /upresume received after the held bytes
            self.reply(200, getattr(Handler, "uploaded", b""))
            return True
        if name == "r308":  # a permanent redirect that keeps method and body
            self.reply(308, b"", ["Location: /echo"])
            return True
        if name == "complete":  # /complete/N: a resume of all N bytes is answered 416 */N
            n = int(parts[1])
            data = body_bytes(n)
            if rng is not None and rng >= n:
                self.reply(416, b"nothing left", ["Content-Range: bytes */%d" % n])
            elif rng is not None:
                self.reply(206, data[rng:], ["Content-Range: bytes %d-%d/%d" % (rng, n - 1, n)])
            else:
                self.reply(200, data)
            return True
        if name == "padhead":  # /padhead/N: a head of about N bytes, padded with headers
            n = int(parts[1])
            lines = []
            while sum(len(l) + 2 for l in lines) < n - 64:
                lines.append("X-Pad-%d: %s" % (len(lines), "p" * 990))
            self.reply(200, b"padded", lines)
            return True
        if name == "disp":  # /disp/K: Content-Disposition case K
            values = {
                "ext": "attachment; filename=\"plain.bin\"; "
                       "filename*=UTF-8''na%C3%AFve%20%E2%80%AEgpj.exe",
                "path": "attachment; filename*=UTF-8''..%2F..%2Fescape.txt",
                "ctl": "attachment; filename=\"bell\x07name.txt\"",
            }
            self.reply(200, b"named", ["Content-Disposition: " + values[parts[1]]])
            return True
        if name == "created":  # an upload receiver answering 201 (or 204 with ?nocontent)
            if "nocontent" in query:
                self.reply(204, length=False)
            else:
                self.reply(201, b"created")
            return True
        if name == "partial":  # a store of partial PUTs that holds the first 1000 bytes
            held = getattr(Handler, "partial", None)
            if held is None:
                held = Handler.partial = body_bytes(1000)
            if method == "GET":
                if rng is not None:
                    self.reply(206, held[:1], ["Content-Range: bytes 0-0/%d" % len(held)])
                else:
                    self.reply(200, held)
                return True
            cr = hdr.get("content-range", "")
            if cr.startswith("bytes ") and int(cr[6:].split("-")[0]) == len(held):
                Handler.partial = held + body
                self.reply(204, length=False)
            elif cr:
                self.reply(416, b"bad start")
            else:
                Handler.partial = body
                self.reply(201, b"")
            return True
        if name == "partialheld":  # what /partial holds
            self.reply(200, getattr(Handler, "partial", b""))
            return True
        if name == "closeearly":  # the head is read, then the connection closes unanswered
            return False
        if name == "silent":  # the head is read, then nothing for 3 s
            time.sleep(3)
            return False
        self.reply(404, b"no such path")
        return True


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading early (as on an error body) is not a server fault.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
