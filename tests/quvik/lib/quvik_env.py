"""Real servers and proxies on loopback for the quvik tests, and a runner.

CTest sets QUVIK (the program), TESSLINE_DIR, ZORV_SOURCE, ZORV_TEST_TMP,
ZORV_MODULE and, in the sanitizer build, ZORV_HOST_PRELOAD.
"""

import os
import re
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZORV_SOURCE", os.path.abspath(os.path.join(HERE, "../../..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tessline", "lib"))
import tessline_env as te  # noqa: E402,F401

QUVIK = os.environ.get("QUVIK", "")
TIMEOUT = 120


def free_port():
    """A port that was free a moment ago, for servers that cannot pick one."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("server ended with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d" % port)


def quvik_env(extra=None, base=None):
    """quvik's environment: libcurl's own library context finds tessline in
    the build's provider directory (quvik's default there too)."""
    env = te.host_env(base=base)
    env["OPENSSL_CONF"] = os.devnull
    env.update(extra or {})
    return env


def run_quvik(args, env=None, cwd=None, timeout=TIMEOUT):
    """Runs quvik; stdout and stderr as text (undecodable bytes escaped)."""
    p = subprocess.run([QUVIK] + list(args), env=env if env is not None else quvik_env(), cwd=cwd,
                       capture_output=True, timeout=timeout)
    p.stdout = p.stdout.decode("utf-8", "backslashreplace")
    p.stderr = p.stderr.decode("utf-8", "backslashreplace")
    return p


class Proc:
    """A server process that ends with the test."""

    def __init__(self, cmd, env=None, cwd=None, drain=True):
        self.proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if drain:
            self.drain()

    def drain(self):
        """Keeps the output flowing so that the server never blocks on it."""
        def run():
            for _ in iter(self.proc.stdout.readline, b""):
                pass
        threading.Thread(target=run, daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


class SServer(Proc):
    """openssl s_server -www asking for a client certificate it verifies
    against the given CA: a handshake without one fails."""

    def __init__(self, pki_or_files, tls, ca_file, cwd):
        cert, key = pki_or_files
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", cert, "-key", key,
               "-CAfile", ca_file, "-Verify", "1", "-verify_return_error", "-" + tls.replace(".", "_")]
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "OPENSSL_CONF", "OPENSSL_MODULES")}
        env["OPENSSL_CONF"] = os.devnull
        super().__init__(cmd, env=env, cwd=cwd, drain=False)
        self.port = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.port is None:
            line = self.proc.stdout.readline().decode(errors="replace")
            if not line:
                raise AssertionError("s_server ended: %s" % self.proc.wait())
            m = re.match(r"ACCEPT .*:(\d+)$", line.strip())
            if m:
                self.port = int(m.group(1))
        self.drain()


class Request:
    def __init__(self, method, target, headers, body, sni):
        self.method, self.target, self.headers, self.body, self.sni = method, target, headers, body, sni

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class RawHttpsServer:
    """HTTPS on 127.0.0.1 that answers every request with the raw bytes it
    is given (so the test decides every header) and records what it got,
    the SNI name included. One request per connection."""

    EXAMPLE = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"

    def __init__(self, cert, key, response=EXAMPLE):
        self.response = response
        self.requests = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.sni_callback = self._sni
        self._sni_seen = threading.local()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _sni(self, sslsock, name, ctx):
        sslsock.sni_name = name

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        try:
            conn.settimeout(10)
            tls = self.ctx.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [tuple(part.strip() for part in l.split(":", 1)) for l in lines[1:] if ":" in l]
            length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
            while len(body) < length:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                body += chunk
            self.requests.append(Request(method, target, headers, body, getattr(tls, "sni_name", None)))
            tls.sendall(self.response)
            tls.close()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.sock.close()


class Tinyproxy(Proc):
    """tinyproxy on loopback, with basic authentication when given a user."""

    def __init__(self, directory, user=None, password=None):
        self.port = free_port()
        self.log_file = os.path.join(directory, "tinyproxy-%d.log" % self.port)
        conf = os.path.join(directory, "tinyproxy-%d.conf" % self.port)
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 30", "MaxClients 20",
                 "LogFile \"%s\"" % self.log_file, "LogLevel Connect", "Allow 127.0.0.1",
                 "DisableViaHeader Yes"]
        if user:
            lines.append("BasicAuth %s %s" % (user, password))
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        super().__init__(["tinyproxy", "-d", "-c", conf], cwd=directory)
        wait_for_port(self.port, self.proc)

    def log(self):
        with open(self.log_file, errors="replace") as f:
            return f.read()


class TlsRelay:
    """An HTTPS proxy front: TLS on 127.0.0.1, each connection relayed in
    clear to a local port (a tinyproxy), so a proxy login travels inside TLS
    up to the relay."""

    def __init__(self, cert, key, target_port):
        self.target = target_port
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn):
        try:
            conn.settimeout(30)
            tls = self.ctx.wrap_socket(conn, server_side=True)
            back = socket.create_connection(("127.0.0.1", self.target), timeout=30)
            tls.setblocking(False)
            back.setblocking(False)
            while True:
                ready, _, _ = select.select([tls, back], [], [], 30)
                if not ready:
                    break
                done = False
                for s in ready:
                    try:
                        data = s.recv(65536)
                    except (ssl.SSLWantReadError, BlockingIOError):
                        continue
                    if not data:
                        done = True
                        break
                    other = back if s is tls else tls
                    other.setblocking(True)
                    other.sendall(data)
                    other.setblocking(False)
                if done:
                    break
                # Data already decrypted inside the TLS object.
                while tls.pending():
                    back.setblocking(True)
                    back.sendall(tls.recv(tls.pending()))
                    back.setblocking(False)
            back.close()
            tls.close()
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.sock.close()


class Nghttpd(Proc):
    """nghttpd (HTTP/2 only over TLS), asking for a client certificate."""

    def __init__(self, directory, cert, key):
        self.port = free_port()
        docroot = os.path.join(directory, "htdocs")
        os.makedirs(docroot, exist_ok=True)
        with open(os.path.join(docroot, "index.html"), "w") as f:
            f.write("hello over h2\n")
        super().__init__(["nghttpd", "--verify-client", "-a", "127.0.0.1", "-d", docroot, str(self.port), key, cert],
                         cwd=directory)
        wait_for_port(self.port, self.proc)
