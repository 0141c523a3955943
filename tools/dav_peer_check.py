#!/usr/bin/python3
"""An outside WebDAV peer for the host's loopback WebDAV server: Python's own HTTP client, XML
parser and URL quoting, so the server's tests do not read its answers with its own code.

    python3 tools/dav_peer_check.py PORT SHARE_TOKEN
    python3 tools/dav_peer_check.py --multistatus FILE

The share must hold "f.bin" (1000 bytes), "a.txt" and a folder "sub". Prints one JSON object of
what was observed; the calling test judges it. The request limits are tried on raw sockets
("limits": the first line of each answer, empty when the server closed without one).
With --multistatus it reads one multistatus document (as a client saved it) and prints
{"listed": responses with a propstat, "statuses": [{"href", "status", "errors": [element names]}]
for every response that carries a status of its own}.

    python3 tools/dav_peer_check.py --read-write PORT SHARE_TOKEN

prints its process id as a line, waits for a line on its standard input, then reads "f.txt"
(GET) and writes "new.txt" (PUT), each on a connection of its own, and prints {"get": ...,
"put": ...}: each whole answer as it came, empty when the server closed without a byte.

    python3 tools/dav_peer_check.py --hold PORT COUNT

opens COUNT idle connections and COUNT that trickle a request head one byte every 100 ms, prints
{"opened": n}, trickles on until a line comes on its standard input (the caller has seen the
server end them), then gives the server 20 s at most to have ended them all, prints
{"closedWithoutAByte": n, "answered": n, "open": n} and keeps what is still open until its
standard input ends.
Standard library only.
"""

import http.client
import json
import os
import select
import socket
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET

DAV = "{DAV:}"


def conn(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=20)


def request(c, method, path, body=None, headers=None, chunked=False):
    c.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
    r = c.getresponse()
    data = r.read()
    return r, data


def raw_exchange(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(data)
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
        return got.decode("latin-1")
    finally:
        s.close()


def first_line(port, data):
    """Sends data and reads up to the first CRLF (or until the server closes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(data)
        got = b""
        while b"\r\n" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        return got.split(b"\r\n")[0].decode("latin-1")
    finally:
        s.close()


def limits(port, share):
    out = {}
    many = b"".join(b"X-H%d: v\r\n" % i for i in range(101))
    out["header101"] = first_line(port, b"GET " + share + b"/f.bin HTTP/1.1\r\n" + many + b"\r\n")
    out["header100"] = first_line(port, b"GET " + share + b"/f.bin HTTP/1.1\r\n" + many[:many.index(b"X-H100")] + b"\r\n")
    put = b"PUT " + share + b"/limits.bin HTTP/1.1\r\nHost: x\r\n"
    out["lengthTwice"] = first_line(port, put + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello")
    out["lengthSame"] = first_line(port, put + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello")
    out["gzip"] = first_line(port, put + b"Transfer-Encoding: gzip\r\n\r\n")
    out["chunkedAndLength"] = first_line(port, put + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n")
    for size in ["1A;ext", "1 A", "0x1A", "000000000001A"]:
        out["chunk " + size] = first_line(
            port, put + b"Transfer-Encoding: chunked\r\n\r\n" + size.encode() + b"\r\n" + b"z" * 26 + b"\r\n0\r\n\r\n")
    for name, length in [("tebibyte", 1 << 40), ("tebibytePlusOne", (1 << 40) + 1)]:
        out[name] = first_line(port, put + b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % length)
    # 64 connections held open; the 65th is closed without a byte.
    held = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(64)]
    try:
        for h in held:  # each one served: the server took all 64
            h.sendall(b"OPTIONS " + share + b"/ HTTP/1.1\r\nHost: x\r\n\r\n")
            h.recv(4096)
        extra = socket.create_connection(("127.0.0.1", port), timeout=20)
        out["connection65"] = extra.recv(4096).decode("latin-1")
        extra.close()
    finally:
        for h in held:
            h.close()
    return out


def whole_answer(port, data):
    """The bytes the server sent before it closed; empty when it sent none."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(data)
        got = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            got += piece
        return got.decode("latin-1")
    finally:
        s.close()


def read_write(port, share):
    print(os.getpid(), flush=True)
    sys.stdin.readline()
    out = {
        "get": whole_answer(port, b"GET " + share + b"/f.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
        "put": whole_answer(port, b"PUT " + share + b"/new.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                  b"Content-Length: 7\r\n\r\nwritten"),
    }
    print(json.dumps(out, sort_keys=True), flush=True)


def hold(port, count):
    head = b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"
    idle = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(count)]
    trickling = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(count)]
    print(json.dumps({"opened": len(idle) + len(trickling)}), flush=True)
    sent = {s: 0 for s in trickling}
    ended = {}

    def watch(timeout):
        live = [s for s in idle + trickling if s not in ended]
        readable, _, _ = select.select(live + [sys.stdin], [], [], timeout)
        for s in readable:
            if s is sys.stdin:
                continue
            try:
                ended[s] = s.recv(65536)
            except OSError:
                ended[s] = b""
        for s in trickling:
            if s in ended or sent[s] >= len(head):
                continue
            try:
                s.sendall(head[sent[s]:sent[s] + 1])
                sent[s] += 1
            except OSError:
                ended[s] = b""
        return sys.stdin in readable

    while not watch(0.1):
        pass
    sys.stdin.readline()
    deadline = time.monotonic() + 20
    while len(ended) < 2 * count and time.monotonic() < deadline:
        watch(0.1)
    print(json.dumps({"closedWithoutAByte": sum(1 for v in ended.values() if not v),
                      "answered": sum(1 for v in ended.values() if v), "open": 2 * count - len(ended)}), flush=True)
    sys.stdin.read()
    for s in idle + trickling:
        s.close()


def multistatus(path):
    root = ET.parse(path).getroot()
    out = {"listed": 0, "statuses": []}
    for response in root.findall(DAV + "response"):
        if response.find(DAV + "propstat") is not None:
            out["listed"] += 1
        status = response.findtext(DAV + "status")
        if status is not None:
            error = response.find(DAV + "error")
            out["statuses"].append({
                "href": urllib.parse.unquote(response.findtext(DAV + "href") or ""),
                "status": status,
                "errors": [child.tag for child in error] if error is not None else [],
            })
    return out


def main():
    if sys.argv[1] == "--multistatus":
        print(json.dumps(multistatus(sys.argv[2]), sort_keys=True))
        return
    if sys.argv[1] == "--read-write":
        read_write(int(sys.argv[2]), ("/" + sys.argv[3]).encode())
        return
    if sys.argv[1] == "--hold":
        hold(int(sys.argv[2]), int(sys.argv[3]))
        return
    port = int(sys.argv[1])
    share = "/" + sys.argv[2]
    out = {}
    c = conn(port)

    _, whole = request(c, "GET", share + "/f.bin")
    ranges = {}
    for value in ["bytes=0-499", "BYTES=500-", "bytes=-200", "bytes=-5000", "bytes=900-2000", "bytes=0-",
                  "bytes=1000-", "bytes=500-400", "bytes=-0", "bytes=0-1,5-6", "bytes=0-1234567890123456789"]:
        r, data = request(c, "GET", share + "/f.bin", headers={"Range": value})
        content_range = r.getheader("Content-Range") or ""
        ok = True
        if r.status == 206:
            first, last = content_range[len("bytes "):].split("/")[0].split("-")
            ok = data == whole[int(first):int(last) + 1]
        elif r.status == 200:
            ok = data == whole
        ranges[value] = [r.status, content_range, ok]
    out["ranges"] = ranges
    out["wholeLength"] = len(whole)

    r, data = request(c, "HEAD", share + "/f.bin", headers={"Range": "bytes=0-499"})
    out["head"] = [r.status, r.getheader("Content-Length"), r.getheader("Content-Range"), len(data)]

    upload = bytes((i * 7 + i // 251) & 0xFF for i in range(600000))
    r, _ = request(c, "PUT", share + "/up.bin", body=iter([upload[i:i + 10000] for i in range(0, len(upload), 10000)]),
                   chunked=True)
    out["chunkedPut"] = r.status
    _, back = request(c, "GET", share + "/up.bin")
    out["chunkedPutRoundTrip"] = back == upload

    r, data = request(c, "PROPFIND", share + "/", headers={"Depth": "1"})
    root = ET.fromstring(data)
    listing = {}
    for response in root.findall(DAV + "response"):
        href = urllib.parse.unquote(response.find(DAV + "href").text)
        prop = response.find(DAV + "propstat/" + DAV + "prop")
        listing[href] = {
            "collection": prop.find(DAV + "resourcetype/" + DAV + "collection") is not None,
            "length": (prop.findtext(DAV + "getcontentlength") or ""),
            "attributes": prop.findtext("{urn:schemas-microsoft-com:}Win32FileAttributes"),
            "status": response.findtext(DAV + "propstat/" + DAV + "status"),
        }
    out["propfind"] = [r.status, listing]

    r, data = request(c, "LOCK", share + "/a.txt", body=b"<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"/>")
    lock = ET.fromstring(data)
    token = lock.findtext(".//" + DAV + "locktoken/" + DAV + "href")
    out["lock"] = [r.status, "<" + (token or "") + ">" == r.getheader("Lock-Token"),
                   lock.findtext(".//" + DAV + "lockroot/" + DAV + "href")]

    target = share + "/" + urllib.parse.quote("b c.txt")
    r, _ = request(c, "MOVE", share + "/a.txt", headers={"Destination": "http://localhost:%d%s" % (port, target)})
    out["move"] = r.status
    c.close()

    out["longLine"] = raw_exchange(port, b"GET /" + b"a" * 8188 + b" HTTP/1.1\r\n\r\n")
    out["bigHead"] = raw_exchange(port, b"GET / HTTP/1.1\r\nX: " + b"a" * 16400 + b"\r\n\r\n").split("\r\n")[0]
    out["limits"] = limits(port, share.encode())
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
