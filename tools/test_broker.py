#!/usr/bin/python3
"""A loopback stand-in for the broker, for the host's tests.

Serves GET /healthz, POST /api/v1/hosts/enroll, the connection requests API and, with --downloads,
the host update installers under /downloads/ over HTTPS (or plain HTTP with --plain) on a
free 127.0.0.1 port. The certificate is made at start-up: a fresh CA signs a server certificate
for localhost, 127.0.0.1 and ::1 (or --names); the CA certificate is written to --ca-file so that a test can
trust it (SSL_CERT_FILE) or, by not trusting it, see the TLS check fail. The first line on
standard output is {"port": N, "origin": "..."}; every request is appended to --log as one JSON
line. The broker stops itself after --lifetime seconds.

Behaviour variants are chosen with --health and --enroll (see HEALTH and ENROLL below). New
endpoints register in ROUTES. The host channel (test_broker_channel.py), the sessions' USB relays
(test_broker_usb.py, a scripted usb-v1 client) and clipboard relays (test_broker_clipboard.py, a
scripted clipboard client) are served on their WebSocket paths, and so are the drive relays
(drive_peer.py, a drive-v1 client serving --drive-root) and the tracks sessions' track relays
(test_broker_tracks.py: keeps the track packets, sends the controls of --tracks-commands).
Standard library plus Debian's python3-cryptography only.
"""

import argparse
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import ssl
import sys
import tempfile
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import owned_children  # a broker whose owner cannot end it ends with it

# Without its modules the broker would serve no host channel and the host would stay offline
# without a word: it stops here instead, naming what is missing.
try:
    import test_broker_channel as channel  # Debian's python3-websockets
    import test_broker_clipboard as clipboard
    import test_broker_usb as usb
    import test_broker_print as print_relay
    import test_broker_tracks as tracks
    import drive_peer as drive
    from cryptography import x509  # Debian's python3-cryptography
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError as missing:
    sys.exit("test_broker.py: %s is missing for %s (Debian's python3-websockets and python3-cryptography are "
             "installed for /usr/bin/python3: run the broker with that)" % (missing.name or missing, sys.executable))

VERSION = "9.8.7"
GOOD_TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE"  # 43 characters


def make_certificates(directory, ca_file, names):
    """Writes a CA (to ca_file) and a server key and certificate for names (into directory)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Zorvane test broker CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([alternative_name(n) for n in names]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    with open(ca_file, "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_file = os.path.join(directory, "server.pem")
    key_file = os.path.join(directory, "server.key")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file, key_file


def alternative_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def health_document(server):
    return {
        "service": "zorvane-broker",
        "status": "ok",
        "authentication": "id-password",
        "media": "relay-v1",
        "version": VERSION,
    }


def padded(document, size):
    """The document as JSON padded with spaces to exactly size bytes."""
    text = json.dumps(document, separators=(",", ":"))
    return (text + " " * (size - len(text))).encode()


# Each health variant returns (status, headers, body bytes).
HEALTH = {
    "ok": lambda s: (200, {}, json.dumps(health_document(s)).encode()),
    "incompatible": lambda s: (200, {}, json.dumps(dict(health_document(s), status="OK")).encode()),
    "exact-limit": lambda s: (200, {}, padded(health_document(s), 8192)),
    "over-limit": lambda s: (200, {}, padded(health_document(s), 8193)),
    "redirect": lambda s: (302, {"Location": "https://example.invalid/healthz"}, b""),
    "http-not-allowed": lambda s: (403, {}, b'{"error":"http_not_allowed"}'),
    "unregistered-origin": lambda s: (403, {}, b'{"error":{"code":"unregistered_origin"}}'),
    "not-json": lambda s: (500, {}, b"<html>down</html>"),
    # Plain HTTP allowed by the broker's transport profile for its own origin.
    "http-profile": lambda s: (200, {}, json.dumps(dict(health_document(s), transport={
        "protocol": "broker-transport-v1", "publicOrigin": s.origin, "scheme": s.scheme,
        "allowInsecureHttp": True, "directTls": False})).encode()),
    "no-profile": lambda s: (200, {}, json.dumps(health_document(s)).encode()),
}


def enroll_ok(server, request):
    return 200, {}, json.dumps({"hostId": "host-1", "hostToken": GOOD_TOKEN, "desktopId": "desk-1",
                                "extra": True}).encode()


def enroll_rotate(server, request):
    """Each enrolment issues host-N, desk-N and a fresh token, and the host channel takes only the
    newest token from then on: a re-enrolment revokes the registration it replaces."""
    with server.log_lock:
        server.enrolments = getattr(server, "enrolments", 0) + 1
        number = server.enrolments
        token = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        server.channel_options.required_token = token
    return 200, {}, json.dumps({"hostId": "host-%d" % number, "hostToken": token,
                                "desktopId": "desk-%d" % number}).encode()


# Each enroll variant returns (status, headers, body bytes) for the parsed request.
ENROLL = {
    "ok": enroll_ok,
    "rotate": enroll_rotate,
    "short-token": lambda s, r: (200, {}, json.dumps({"hostId": "host-1", "hostToken": GOOD_TOKEN[:42],
                                                       "desktopId": "desk-1"}).encode()),
    "slash-token": lambda s, r: (200, {}, json.dumps({"hostId": "host-1", "hostToken": "/" + GOOD_TOKEN[1:],
                                                       "desktopId": "desk-1"}).encode()),
    "no-desktop": lambda s, r: (200, {}, json.dumps({"hostId": "host-1", "hostToken": GOOD_TOKEN}).encode()),
    "conflict": lambda s, r: (409, {}, b'{"error":{"code":"code_used"}}'),
    "conflict-upper": lambda s, r: (409, {}, b'{"error":{"code":"Code_Used"}}'),
    "over-limit": lambda s, r: (200, {}, b" " * 65537),
}


# ---- Connection requests ----
#
# A machine asks to be registered: POST /api/v1/hosts/requests creates a request (the body's
# request code is the secret both sides keep), /status polls it, /cancel withdraws it; every
# request needs the header "X-Zorvane-Host-Request-Code: v1". --requests (JSON) scripts the
# operator: "approveAfter" N (status polls answered "pending" before the outcome, default 1),
# "outcome" ("approved", "rejected" or "expired"), "cancel" ("ok": answered "expired", "409":
# already approved, "404": unknown), "status" ("ok", "500" or "garbage"), "retryAfterSeconds".
# Each creation is logged as {"event":"requestCreated","requestId":..,"checkCode":..} with the
# check code the operator would see, derived here on its own.

CHECK_CODE_LABEL = b"zorvane-req-check-v1:"
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
REQUEST_HEADER = "x-zorvane-host-request-code"


def check_code(request_code):
    first = hashlib.sha256(request_code.encode()).hexdigest().encode()
    second = hashlib.sha256(CHECK_CODE_LABEL + first).digest()
    value = int.from_bytes(second[:5], "big")
    text = "".join(CROCKFORD[(value >> (35 - 5 * i)) & 31] for i in range(8))
    return text[:4] + "-" + text[4:]


def iso_time(seconds_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def request_error(status, code):
    return status, {}, json.dumps({"error": {"code": code}}).encode()


def request_status(server, record, extra=None):
    answer = {"status": record["status"], "expiresAt": iso_time(600),
              "retryAfterSeconds": server.requests.get("retryAfterSeconds", 3)}
    answer.update(extra or {})
    return 200, {}, json.dumps(answer).encode()


def route_request(server, handler, body, action):
    if handler.headers.get(REQUEST_HEADER) != "v1":
        return request_error(400, "request_protocol_required")
    try:
        request = json.loads(body)
    except ValueError:
        return request_error(400, "bad_request")
    script = server.requests
    with server.log_lock:
        if action == "create":
            key = request.get("requestKey", "")
            if len(key) != 43:
                return request_error(400, "bad_request")
            request_id = str(uuid.uuid4())
            server.host_requests[request_id] = {"key": key, "status": "pending", "polls": 0,
                                                "machineUuid": request.get("machineUuid")}
            server.log_event({"event": "requestCreated", "requestId": request_id, "checkCode": check_code(key),
                              "hostname": request.get("hostname"), "machineUuid": request.get("machineUuid")})
            return request_status(server, server.host_requests[request_id], {"requestId": request_id})
        record = server.host_requests.get(request.get("requestId"))
        if record is None or record["key"] != request.get("requestKey"):
            return request_error(404, "request_not_found")
        if action == "cancel":
            mode = script.get("cancel", "ok")
            if mode == "409":
                return request_error(409, "host_request_already_approved")
            if mode == "404":
                return request_error(404, "request_not_found")
            record["status"] = "expired"
            return request_status(server, record)
        mode = script.get("status", "ok")
        if mode == "500":
            return 500, {}, b"<html>down</html>"
        if mode == "garbage":
            return 200, {}, b'{"status":"maybe"}'
        record["polls"] += 1
        if record["status"] == "pending" and record["polls"] >= script.get("approveAfter", 1):
            record["status"] = script.get("outcome", "approved")
        extra = {}
        if record["status"] == "approved":
            record.setdefault("hostId", str(uuid.uuid4()))
            extra["credentials"] = {"hostId": record["hostId"], "hostToken": GOOD_TOKEN, "desktopId": "desk-1"}
        return request_status(server, record, extra)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Every relay is a run of small request and answer messages: without this each one waits for
    # the host's delayed acknowledgement.
    disable_nagle_algorithm = True
    server_version = "ZorvaneTestBroker/1"

    def log_message(self, fmt, *args):  # keep standard error quiet
        pass

    def _log(self, body):
        if not self.server.log_file:
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with self.server.log_lock, open(self.server.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _reply(self, status, headers, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _route(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 1 << 20)) if length else b""
        self._log(body)
        route = ROUTES.get((method, self.path))
        if route is None:
            self._reply(404, {}, b'{"error":{"code":"not_found"}}')
            return
        self._reply(*route(self.server, self, body))

    def do_GET(self):
        if self.path.startswith("/downloads/") and self.server.downloads:
            self._log(b"")
            serve_download(self)
            return
        if self.path == channel.CHANNEL_PATH:
            self._log(b"")
            channel.serve_channel(self, self.server.channel_options)
            return
        if usb.matches(self.path):
            self._log(b"")
            usb.serve_usb(self, self.server.usb_options)
            return
        if print_relay.matches(self.path):
            self._log(b"")
            print_relay.serve_print(self, self.server.print_options)
            return
        if clipboard.matches(self.path):
            self._log(b"")
            clipboard.serve_clipboard(self, self.server.clipboard_options)
            return
        if drive.matches(self.path):
            self._log(b"")
            drive.serve_drive(self, self.server.drive_options)
            return
        if tracks.matches(self.path):
            self._log(b"")
            tracks.serve_tracks(self, self.server.tracks_options)
            return
        self._route("GET")

    def do_POST(self):
        self._route("POST")


def serve_download(handler):
    """A host update installer from --downloads: the file named by the path's last part, as it is.
    A name that does not exist there is 404; "redirect-<name>" answers 302 to "/downloads/<name>"."""
    name = handler.path[len("/downloads/"):]
    if "/" in name or name.startswith("."):
        handler._reply(404, {}, b"")
        return
    if name.startswith("redirect-"):
        handler._reply(302, {"Location": "/downloads/" + name[len("redirect-"):]}, b"")
        return
    path = os.path.join(handler.server.downloads, name)
    if not os.path.isfile(path):
        handler._reply(404, {}, b"")
        return
    with open(path, "rb") as f:
        body = f.read()
    handler._reply(200, {"Content-Type": "application/vnd.microsoft.portable-executable"}, body)


def route_health(server, handler, body):
    return HEALTH[server.health](server)


def route_enroll(server, handler, body):
    try:
        request = json.loads(body)
    except ValueError:
        return 400, {}, b'{"error":{"code":"bad_request"}}'
    return ENROLL[server.enroll](server, request)


ROUTES = {
    ("GET", "/healthz"): route_health,
    ("POST", "/api/v1/hosts/enroll"): route_enroll,
    ("POST", "/api/v1/hosts/requests"): lambda s, h, b: route_request(s, h, b, "create"),
    ("POST", "/api/v1/hosts/requests/status"): lambda s, h, b: route_request(s, h, b, "status"),
    ("POST", "/api/v1/hosts/requests/cancel"): lambda s, h, b: route_request(s, h, b, "cancel"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ca-file", help="where to write the CA certificate (HTTPS)")
    parser.add_argument("--plain", action="store_true", help="serve plain HTTP")
    parser.add_argument("--health", default="ok", choices=sorted(HEALTH))
    parser.add_argument("--enroll", default="ok", choices=sorted(ENROLL))
    parser.add_argument("--log", help="append one JSON line per request here")
    parser.add_argument("--downloads", help="serve GET /downloads/<name> from this folder (host update installers)")
    parser.add_argument("--requests", default="{}", help="the connection requests' operator (JSON, see above)")
    parser.add_argument("--names", default="localhost,127.0.0.1,::1",
                        help="comma-separated names the server certificate is valid for")
    parser.add_argument("--lifetime", type=float, default=60.0, help="seconds before stopping")
    parser.add_argument("--channel-log", help="host channel events, one JSON line each")
    parser.add_argument("--channel-script", default="[]", help="host channel steps (test_broker_channel.py)")
    parser.add_argument("--channel-ack", default="{}", help="extra members of the capabilities acknowledgement")
    parser.add_argument("--media-dir", help="keep the host channel's media frames here (media.jsonl, video.h264)")
    parser.add_argument("--channel-stdin", action="store_true", help="read more host channel steps from standard input")
    parser.add_argument("--channel-commands", help="read more host channel steps from this file, followed as it grows")
    parser.add_argument("--usb-log", help="USB relay events, one JSON line each")
    parser.add_argument("--usb-script", default="{}", help="the USB relay's scripted client (test_broker_usb.py)")
    parser.add_argument("--print-log", help="print relay events, one JSON line each")
    parser.add_argument("--print-dir", help="where the print relay's client writes the jobs it reassembles")
    parser.add_argument("--print-ready", default="{}", help="the limits of the client's print.ready (JSON)")
    parser.add_argument("--print-script", default="[]", help="print relay steps after the queue answer (JSON)")
    parser.add_argument("--print-refuse", action="store_true", help="answer the print relay upgrade with 200")
    parser.add_argument("--drive-root", help="the drive relay's client shares subfolders of this folder")
    parser.add_argument("--drive-script", default="{}", help="the drive relay's client script (drive_peer.py)")
    parser.add_argument("--drive-log", help="drive relay events, one JSON line each")
    parser.add_argument("--clipboard-log", help="clipboard relay events, one JSON line each")
    parser.add_argument("--clipboard-script", default="{}",
                        help="the clipboard relay's scripted client (test_broker_clipboard.py)")
    parser.add_argument("--clipboard-stdin", action="store_true",
                        help="read more clipboard client steps from standard input")
    parser.add_argument("--clipboard-commands",
                        help="read more clipboard client steps from this file, followed as it grows")
    parser.add_argument("--tracks-log", help="track relay events, one JSON line each")
    parser.add_argument("--tracks-dir", help="keep the track relay's packets here (tracks.zrt1, packets.jsonl)")
    parser.add_argument("--tracks-commands", help="a file of the track relay client's steps, followed as it grows")
    parser.add_argument("--owner-pid", type=int, help="end with this process (a Windows test under Wine)")
    parser.add_argument("--owner-folder", help="end once this folder (of that test) is gone")
    args = parser.parse_args()
    if args.owner_pid or args.owner_folder:
        owned_children.end_with_owner(args.owner_pid, args.owner_folder)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.health = args.health
    server.downloads = args.downloads
    server.enroll = args.enroll
    server.log_file = args.log
    server.log_lock = threading.RLock()
    server.requests = json.loads(args.requests)
    server.host_requests = {}

    def log_event(entry):
        if server.log_file:
            with server.log_lock, open(server.log_file, "a") as f:
                f.write(json.dumps(entry) + "\n")
    server.log_event = log_event
    server.channel_options = channel.ChannelOptions(args.channel_log, json.loads(args.channel_script), True,
                                                    json.loads(args.channel_ack), media_dir=args.media_dir)
    if args.channel_stdin:
        server.channel_options.read_commands(sys.stdin)
    elif args.channel_commands:
        server.channel_options.follow_commands(args.channel_commands)
    server.usb_options = usb.UsbOptions(args.usb_log, json.loads(args.usb_script))
    server.clipboard_options = clipboard.ClipboardOptions(args.clipboard_log, json.loads(args.clipboard_script))
    if args.clipboard_stdin:
        server.clipboard_options.read_commands(sys.stdin)
    elif args.clipboard_commands:
        server.clipboard_options.follow_commands(args.clipboard_commands)
    server.print_options = print_relay.PrintOptions(args.print_log, args.print_dir,
                                                    json.loads(args.print_ready) or None,
                                                    json.loads(args.print_script), args.print_refuse)
    server.drive_options = drive.DriveOptions(args.drive_root, args.drive_log, json.loads(args.drive_script))
    server.tracks_options = tracks.TracksOptions(args.tracks_log, args.tracks_dir, args.tracks_commands)
    port = server.server_address[1]
    server.scheme = "http" if args.plain else "https"
    server.origin = "%s://127.0.0.1:%d" % (server.scheme, port)
    if not args.plain:
        if not args.ca_file:
            parser.error("--ca-file is required for HTTPS")
        with tempfile.TemporaryDirectory() as directory:
            cert_file, key_file = make_certificates(directory, args.ca_file, args.names.split(","))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_file, key_file)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(json.dumps({"port": port, "origin": server.origin}), flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
