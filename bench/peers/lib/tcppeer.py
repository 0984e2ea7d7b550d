# TCP reference peer of the UDP transfer benchmarks (bench/peers/udp.sh, udp_wan.sh).
#   serve HOST PORT FILE [CC]  sends FILE with sendfile to each client, with congestion control
#                              CC (default bbr where the kernel offers it, else the system's);
#                              after each client prints "cpu USER SYS" (seconds spent on it)
#   get HOST PORT OUT [fsync]  stores what arrives until the sender closes; prints "cpu USER
#                              SYS" on stderr (from the connect on, without the interpreter's
#                              start); with fsync it forces the copy to the disk before it ends
#                              (as the UDP transfer's receiver does)
#   listen HOST PORT           accepts and closes connections (the other end of `rtt`)
#   rtt HOST PORT N            prints the median of N connect times in ms (one round trip)
import os, resource, socket, sys, time


def cc(s, name="bbr"):
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, name.encode())
    except (AttributeError, OSError):
        if name != "bbr":
            raise


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime, r.ru_stime


def cpu_line(since, out):
    u, s = cpu()
    print("cpu %.3f %.3f" % (u - since[0], s - since[1]), file=out, flush=True)


def listener(host, port):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(8)
    print("ready", flush=True)
    return s


mode = sys.argv[1]
if mode == "serve":
    name = sys.argv[5] if len(sys.argv) > 5 else "bbr"
    s = listener(sys.argv[2], int(sys.argv[3]))
    while True:
        c, _ = s.accept()
        t0 = cpu()
        cc(c, name)
        with open(sys.argv[4], "rb") as f:
            size = os.fstat(f.fileno()).st_size
            off = 0
            try:
                while off < size:
                    n = os.sendfile(c.fileno(), f.fileno(), off, size - off)
                    if n <= 0:
                        break
                    off += n
            except OSError:
                pass
        c.close()
        cpu_line(t0, sys.stdout)
elif mode == "get":
    t0 = cpu()
    c = socket.socket(socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET)
    cc(c)
    c.connect((sys.argv[2], int(sys.argv[3])))
    buf = bytearray(1 << 20)
    v = memoryview(buf)
    with open(sys.argv[4], "wb") as f:
        while True:
            n = c.recv_into(buf)
            if n == 0:
                break
            f.write(v[:n])
        if len(sys.argv) > 5 and sys.argv[5] == "fsync":
            f.flush()
            os.fsync(f.fileno())
    cpu_line(t0, sys.stderr)
elif mode == "listen":
    s = listener(sys.argv[2], int(sys.argv[3]))
    while True:
        s.accept()[0].close()
elif mode == "rtt":
    times = []
    for _ in range(int(sys.argv[4])):
        t = time.monotonic()
        c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=5)
        times.append((time.monotonic() - t) * 1000)
        c.close()
        time.sleep(0.05)
    times.sort()
    print("%.1f" % times[len(times) // 2])
else:
    sys.exit(2)
