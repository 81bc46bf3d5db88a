"""The engine's HTTP server and client end to end: a fixture game answers requests
from Python's http.client through args.inputs.http_requests and makes requests of
its own through $yew.http_get and its kin to a local Python server."""
import glob
import http.client
import os
import shutil
import socket
import subprocess
import threading
import unittest

from harness import FIXTURES, Sandbox

NET = os.path.join(FIXTURES, "net")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def findings(output):
    got = {}
    for line in output.splitlines():
        key, _, value = line.partition(" ")
        if key and key.replace("_", "").isalnum() and key.upper() == key:
            got.setdefault(key, value)
    return got


def read_logs(box):
    """Every log file the engine wrote in the sandbox."""
    text = ""
    for path in glob.glob(os.path.join(box.root, "**", "logs", "*.log"), recursive=True):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    assert text, "no log file written"
    return text


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


class OutputPump:
    """Reads the engine's output as it comes: its transfers log more than a pipe holds,
    and a full pipe would stall the game while the test waits on its answers."""

    def __init__(self, proc):
        self.data = b""
        self.ended = False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._pump, args=(proc.stdout.fileno(),), daemon=True)
        self.thread.start()

    def _pump(self, fd):
        while True:
            chunk = os.read(fd, 65536)
            with self.cond:
                if not chunk:
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, needle, after=0, timeout=30):
        """Waits until `needle` appears after offset `after`; returns the offset reached."""
        with self.cond:
            found = self.cond.wait_for(lambda: needle.encode() in self.data[after:] or self.ended, timeout)
            if not found or needle.encode() not in self.data[after:]:
                raise AssertionError("no %r; got %r" % (needle, self.data.decode(errors="replace")))
            return len(self.data)

    def text(self):
        self.thread.join(30)
        return self.data.decode("utf-8", "replace")


class EchoServer:
    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(NET, "echo_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.terminate()
        self.proc.wait()


class HttpEndToEnd(unittest.TestCase):
    def test_game_serves_requests_and_makes_its_own(self):
        with Sandbox() as box, EchoServer() as echo:
            game = os.path.join(box.root, "game")
            shutil.copytree(os.path.join(NET, "game"), game)
            port = free_port()
            box.write("echo_port.txt", str(echo.port), base=game)
            box.write("server_port.txt", str(port), base=game)
            proc = box.start(game, "--set", "log.level", "spam", merge_stderr=True)
            try:
                pump = OutputPump(proc)
                seen = pump.wait_for("LISTENING")

                r, data = request(port, "GET", "/hello?x=1", headers={"X-Name": "client"})
                self.assertEqual((r.status, r.reason), (200, "happy face"))
                self.assertEqual(data, b"GET /hello?x=1 client  127.0.0.1")
                self.assertEqual(r.getheader("X-Game"), "yes")
                self.assertEqual(r.getheader("Content-Type"), "text/plain")
                self.assertEqual(r.getheader("Connection"), "close")
                self.assertRegex(r.getheader("Server"), r"^brambleoak-httpd/[0-9a-f]{40}$")

                r, data = request(port, "POST", "/hello", body=b"payload", headers={"X-Name": "poster"})
                self.assertEqual(data, b"POST /hello poster payload 127.0.0.1")
                r, data = request(port, "HEAD", "/hello")
                self.assertEqual((r.status, data, r.getheader("Content-Length")), (200, b"", "23"))
                r, data = request(port, "GET", "/nowhere")
                self.assertEqual((r.status, r.reason, data), (404, "sad face", b"no such route"))
                r, data = request(port, "GET", "/raw")
                self.assertEqual((r.status, data, r.getheader("Content-Length")), (202, b"", "0"))
                self.assertEqual(r.getheader("Content-Type"), "text/html; charset=utf-8")

                r, data = request(port, "GET", "/status")
                self.assertEqual((r.status, data, r.getheader("X-B")), (999, b"last", "2"))
                self.assertIsNone(r.getheader("X-Injected"))

                # Oversized: dropped without an answer; the server goes on.
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(b"POST / HTTP/1.0\r\nContent-Length: 600000\r\n\r\n")
                    s.settimeout(30)
                    self.assertEqual(s.recv(100), b"")

                held = {}

                def hold():
                    try:
                        held["response"] = request(port, "GET", "/hold")
                    except Exception as e:  # noqa: BLE001 - reported by the assertion below
                        held["error"] = e
                holder = threading.Thread(target=hold)
                holder.start()
                pump.wait_for("HOLDING", seen)
                pump.wait_for("CLIENT DONE")
                r, data = request(port, "GET", "/quit")
                self.assertEqual(data, b"bye")
                holder.join(30)
                proc.wait(timeout=60)
                output = pump.text()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 0, output)

            # A request the game never answered is rejected by the runtime as it quits.
            self.assertNotIn("error", held, held)
            r, data = held["response"]
            self.assertEqual((r.status, r.reason), (400, "sad face"))
            self.assertEqual(data, b"")

            got = findings(output)
            self.assertEqual(got["INITIAL"], '[false, 0, "", false]')
            self.assertEqual(got["RESPOND_NIL"], "nil")
            self.assertEqual(got["RESPOND_INT"], "nil")
            self.assertEqual(got["RESPOND_FIRST"], "nil")
            self.assertEqual(got["RESPOND_AGAIN"], "nil")
            self.assertEqual(got["FILE_URL"], "nil")
            self.assertEqual(got["PUT_MISSING"], "nil")
            self.assertEqual(got["HEADER_TYPE"], '"TypeError"')
            self.assertEqual(got["HEADER_CRLF"], "nil")
            self.assertEqual(got["STATUS_REFUSED"], '["ArgumentError", "ArgumentError", "ArgumentError", '
                                                   '"ArgumentError", "ArgumentError"]')
            for name, code in [("GET", 200), ("HEAD", 200), ("FORM", 200), ("BODY", 200), ("PUT", 200),
                               ("REDIRECT", 200), ("LOOP", -1), ("CANCEL", -1), ("RAISING", 200), ("BARE", 201)]:
                self.assertEqual(got["CODE_" + name], str(code), name)
            self.assertEqual(got["DONE_CALLS"], "1")
            self.assertEqual(got["RAISING_DONE_CALLS"], "1")
            self.assertIn("raised from a data callback", output)
            self.assertIn("NoMethodError", output)
            self.assertIn('[\\"X-Name\\", \\"bramble\\"]', got["GET_DATA"])
            self.assertIn('Brambleoak-', got["GET_DATA"])
            self.assertEqual(got["GET_TOTALS"], "[true, true]")
            self.assertEqual(got["HEAD_HEADER"], '"padded value"')
            self.assertEqual(got["HEAD_DATA"], '""')
            self.assertIn('name=\\\\\\"a\\\\\\"\\\\r\\\\n\\\\r\\\\n1\\\\r\\\\n', got["FORM_DATA"])
            self.assertIn('\\"body\\": \\"raw\\\\u0000body\\"', got["BODY_DATA"])
            self.assertIn('[\\"Content-Type\\", \\"text/plain\\"]', got["BODY_DATA"])
            self.assertIn('\\"method\\": \\"PUT\\"', got["PUT_DATA"])
            self.assertIn('\\"body\\": \\"upload\\\\u0000me\\"', got["PUT_DATA"])
            self.assertEqual(got["PUT_WRITTEN"], "9")
            self.assertEqual(got["REDIRECT_DATA"], '"arrived"')
            self.assertEqual(got["CANCEL_DATA_LENGTH"], "0")
            self.assertEqual(got["STATUS_LINE"], '"HTTP/1.1 200 OK"')

            # The token went out, but neither stdout nor the log file shows it.
            self.assertIn("SECRET-TOKEN", got["GET_DATA"])
            text = read_logs(box)
            self.assertIn("CURLINFO_HEADER_OUT", text)
            self.assertIn("Authorization: [redacted]", text)
            self.assertNotIn("SECRET-TOKEN", text)
            self.assertNotIn("SECRET-TOKEN", output.replace(got["GET_DATA"], ""))

    def test_a_stalled_transfer_fails_and_one_running_at_quit_is_freed(self):
        # The first request stalls until it fails; the second is still running when the
        # game quits (under the leak checker its record must not outlive the engine).
        game_rb = r'''
URL = "http://127.0.0.1:%d/stall"
def tick args
  s = args.state
  s.first ||= $yew.http_get(URL)
  if s.first[:complete] && !s.second
    print "STALLED #{[s.first[:http_response_code], s.first[:response_data].length].inspect}\n"
    s.second = $yew.http_get(URL)
  end
  if s.second && !s.second[:response_data].empty? && !s.quitting
    s.quitting = true
    print "QUIT WHILE RUNNING #{s.second[:complete].inspect}\n"
    $yew.request_quit
  end
end
'''
        with Sandbox() as box, EchoServer() as echo:
            game = box.game("g", game_rb % echo.port)
            r = box.run(game, "--set", "http.stall_timeout", "1", timeout=120)
            self.assertEqual(r.status, 0, r)
            self.assertIn("STALLED [-1, 100000]", r.stdout)
            self.assertIn("QUIT WHILE RUNNING false", r.stdout)
            self.assertIn("Transfer failed: Operation too slow.", read_logs(box))

    def test_without_libcurl_requests_give_nil_and_the_game_runs_on(self):
        game_rb = r'''
def tick args
  args.state.n ||= 0
  args.state.n += 1
  if args.state.n <= 2
    puts "MISSING#{args.state.n} #{$yew.http_get('http://127.0.0.1:1/').inspect}"
  end
  $yew.request_quit if args.state.n >= 5
end
'''
        with Sandbox() as box:
            game = box.game("g", game_rb)
            r = box.run(game, "--set", "http.libcurl_path", "/nonexistent/libcurl.so.4")
            self.assertEqual(r.status, 0, r)
            self.assertIn("MISSING1 nil", r.stdout)
            self.assertIn("MISSING2 nil", r.stdout)
            # Each request tried to load it again.
            self.assertEqual(read_logs(box).count("Loading library '/nonexistent/libcurl.so.4' failed: "), 2)


if __name__ == "__main__":
    unittest.main()
