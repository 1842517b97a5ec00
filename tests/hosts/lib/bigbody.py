"""A loopback front for the fake platform that answers one route with a huge
body, streamed so that neither side needs to hold it, or with a body that
trickles in, and passes every other request on to the fake unchanged. The
fake itself keeps its bodies small and answers at once after its latency.

    with BigBodyFront(fake, "api/v2/credential/details", 50 << 20) as front:
        env.run(..., extra_env={"ZORV_HOST": front.base_url})
"""

import http.server
import socketserver
import ssl
import threading
import time
import urllib.error
import urllib.request

CHUNK = 1 << 20


class BigBodyFront:
    def __init__(self, fake, route, size, chunked=False, status=200, trickle=0):
        """trickle: seconds between pieces of 16 bytes."""
        self.fake = fake
        self.trickle = trickle
        self.route = "/" + route.lstrip("/")
        self.size = size
        self.chunked = chunked
        self.status = status
        self.lock = threading.Lock()
        self.sent = []  # bytes of the huge body written, per answer
        context = ssl.create_default_context(cafile=fake.ca_file) if fake.ca_file else None
        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), _NoRedirect())
        front = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.handle_any()

            def do_POST(self):
                self.handle_any()

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                path = self.path.split("?", 1)[0]
                if path.endswith(front.route):
                    front.answer_big(self)
                else:
                    front.forward(self, opener, body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.base_url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def body_chunks(self):
        """A JSON document of about size bytes, most of it one long text."""
        head = b'{"credentialIDs": ["x"], "signatures": ["'
        tail = b'"], "cert": {"certificates": []}}'
        filler = self.size - len(head) - len(tail)
        piece = 16 if self.trickle else CHUNK
        yield head
        while filler > 0:
            n = min(piece, filler)
            if self.trickle:
                time.sleep(self.trickle)
            yield b"A" * n
            filler -= n
        yield tail

    def answer_big(self, handler):
        handler.send_response(self.status)
        handler.send_header("Content-Type", "application/json")
        if self.chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Content-Length", str(self.size))
        handler.send_header("Connection", "close")
        handler.end_headers()
        sent = 0
        try:
            for part in self.body_chunks():
                if self.chunked:
                    handler.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    handler.wfile.write(part)
                sent += len(part)
            if self.chunked:
                handler.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client stopped reading
        handler.close_connection = True
        with self.lock:
            self.sent.append(sent)

    def forward(self, handler, opener, body):
        url = self.fake.base_url.rstrip("/") + handler.path
        headers = {k: v for k, v in handler.headers.items()
                   if k.lower() not in ("host", "content-length", "connection")}
        req = urllib.request.Request(url, data=body, method=handler.command, headers=headers)
        try:
            with opener.open(req, timeout=60) as r:
                status, rheaders, data = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, rheaders, data = e.code, e.headers, e.read()
        handler.send_response(status)
        for k, v in rheaders.items():
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
