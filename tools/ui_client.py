#!/usr/bin/env python3
"""Drives the program's user-interface socket from the command line, in place of the graphical
user interface. Standard library only; the byte codec is tools/codec_peer.py.

  ui_client.py [options] [OPERATION [ARGUMENTS_JSON]]...

Each OPERATION is one of the host's 26 operations (--list prints them with their arguments);
the word after it, when it starts with "[" or "{", is its arguments as a JSON list in order.
Kinds are numbers 0-27 or names ("Radar"); messages are JSON objects with the field names
(or lists in field order); an absent optional number is null. Examples:

  ui_client.py isSupported loadConfig
  ui_client.py setEnabled '[6, true]' setBounds '[{"kind": 6, "x": 10, "y": 20,
      "width": 300, "height": 200}]'
  ui_client.py --first-frame --notifications 1 setLayoutLocked '[false]'

Each event is printed as one JSON line: {"hello": ...}, {"call": op, "result": ...},
{"call": op, "error": {"code", "message", "details"}}, {"call": op, "noHandler": true},
{"notification": name, "value": ...}, {"usageError": text} (interactive), {"closed": true}.

Options:
  --socket PATH       the socket (default: the runtime folder's ui.sock)
  --first-frame       tell the host that the first frame is drawn, right after the hello
  --notifications N   after the calls, wait until N notifications in all have come
  --listen SECONDS    after the calls, print notifications for this long (0: until the host
                      closes the connection)
  --interactive       after the calls, read more calls from standard input, one a line
                      ("setEnabled [6, true]"), printing notifications as they come, until
                      the input ends
  --timeout SECONDS   how long to wait for each answer (default 10)
  --list              print the operations and their arguments, then stop

Exit status: 0 when every call succeeded, 3 when a call got an error or no handler, 1 when
the connection failed or an answer did not come in time, 2 for a usage error.
"""

import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codec_peer  # noqa: E402

HOST_PREFIX = "dev.flutter.pigeon.ostrelane.OverlaysHostApi."
FLUTTER_PREFIX = "dev.flutter.pigeon.ostrelane.OverlaysFlutterApi."
HELLO_CHANNEL = "quorvalen.ui.hello"
FIRST_FRAME_CHANNEL = "quorvalen.ui.firstFrame"
MESSAGE, REPLY = 1, 2
MAX_FRAME = 64 << 20

KINDS = ["Fuel", "Relative", "Standings", "DeltaBar", "InputTelemetry", "SessionTimer", "Radar",
         "Weather", "Wind", "Tachometer", "Flag", "LapTimer", "InfoBar", "SectorDelta",
         "FlatTrackMap", "BlindSpot", "FasterCarsBehind", "SlowCarAhead", "Rejoin",
         "PitlaneHelper", "Battle", "TelemetryInspector", "GarageCover", "TrackMap",
         "CornerName", "TwitchChat", "HeartRate", "CornerCoach"]

# Field names of each message, in order; their types are codec_peer.SCHEMAS.
FIELDS = {
    130: ["kind", "x", "y", "width", "height"],
    131: ["show_header", "show_lap_panel", "lap_rows", "hide_when_not_in_session",
          "hide_in_replay", "hide_in_garage", "movable", "font_scale", "font_auto",
          "options_json"],
    132: ["kind", "enabled", "bounds", "style"],
    133: ["average_laps", "margin_laps", "warning_laps", "critical_laps", "fuel_reserve"],
    134: ["signed_in", "email", "access_expires_text", "error_message", "access_token"],
    135: ["engine_present", "uploaded_batches", "failed_requests", "pending_rows",
          "capture_samples", "capture_open", "process_running", "connected", "on_track",
          "replay_active", "track_id", "track_key", "config_key", "car_key", "category",
          "pending_limit", "last_sync", "last_error"],
    136: ["layout_locked", "overlays", "sim_connected"],
}

# The operations in order, with their arguments (name, type).
OPERATIONS = [
    ("isSupported", []),
    ("loadConfig", []),
    ("setEnabled", [("kind", "kind"), ("enabled", "bool")]),
    ("setBounds", [("bounds", "msg130")]),
    ("setStyle", [("kind", "kind"), ("style", "msg131")]),
    ("setFuelConfig", [("config", "msg133")]),
    ("setLayoutLocked", [("locked", "bool")]),
    ("saveConfig", []),
    ("listProfiles", []),
    ("currentProfile", []),
    ("switchProfile", [("name", "str")]),
    ("saveProfileAs", [("name", "str")]),
    ("renameProfile", [("from", "str"), ("to", "str")]),
    ("deleteProfile", [("name", "str")]),
    ("setHideAppWhileDriving", [("enabled", "bool")]),
    ("setOverlayLanguage", [("spanish", "bool")]),
    ("nativeLogin", [("email", "str"), ("password", "str")]),
    ("nativeLoginGoogle", []),
    ("nativeLogout", []),
    ("nativeAuthStatus", []),
    ("diagnostics", []),
    ("configureUpload", [("base_url", "str")]),
    ("setTrackMapGeometry", [("geometry_json", "str")]),
    ("setTwitchChatState", [("state_json", "str")]),
    ("setHeartRateState", [("state_json", "str")]),
    ("setIdealInputs", [("trace_json", "str")]),
]
OPERATION_ARGS = dict(OPERATIONS)


class UsageError(Exception):
    pass


class ConnectionLost(Exception):
    pass


# ---- JSON <-> the codec peer's tagged descriptions ----

def f64(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise UsageError("expected a number, got %r" % (v,))
    return ["f64", "%016x" % struct.unpack("<Q", struct.pack("<d", float(v)))[0]]


def text(v):
    if not isinstance(v, str):
        raise UsageError("expected a string, got %r" % (v,))
    return ["str", v.encode("utf-8").hex()]


def typed(ftype, v):
    """A JSON value as the description of a field or argument of type `ftype`. A JSON null
    stays null whatever the type, so null arguments can be sent on purpose."""
    if v is None:
        return ["null"]
    if ftype == "kind":
        if isinstance(v, str):
            if v not in KINDS:
                raise UsageError("unknown overlay kind %r" % v)
            v = KINDS.index(v)
        if isinstance(v, bool) or not isinstance(v, int):
            raise UsageError("expected a kind, got %r" % (v,))
        return ["kind", v]
    if ftype == "bool":
        if not isinstance(v, bool):
            raise UsageError("expected true or false, got %r" % (v,))
        return ["bool", v]
    if ftype == "i64":
        if isinstance(v, bool) or not isinstance(v, int):
            raise UsageError("expected an integer, got %r" % (v,))
        return ["i64", v]
    if ftype in ("f64", "optf64"):
        return f64(v)
    if ftype == "str":
        return text(v)
    if ftype == "list":
        if not isinstance(v, list):
            raise UsageError("expected a list, got %r" % (v,))
        return ["list", [typed("msg132", e) if isinstance(e, dict) else untyped(e) for e in v]]
    if ftype.startswith("msg"):
        code = int(ftype[3:])
        names = FIELDS[code]
        if isinstance(v, dict):
            unknown = set(v) - set(names)
            if unknown:
                raise UsageError("message %d has no field %s" % (code, ", ".join(sorted(unknown))))
            missing = [n for n in names if n not in v and codec_peer.SCHEMAS[code][names.index(n)] != "optf64"]
            if missing:
                raise UsageError("message %d lacks %s" % (code, ", ".join(missing)))
            values = [v.get(n) for n in names]
        elif isinstance(v, list):
            values = v
        else:
            raise UsageError("expected an object for message %d, got %r" % (code, v))
        if len(values) < len(names):
            raise UsageError("message %d needs %d fields" % (code, len(names)))
        return ["msg", code, [typed(t, x) for t, x in zip(codec_peer.SCHEMAS[code], values)]]
    raise UsageError("unknown type %s" % ftype)


def untyped(v):
    if v is None:
        return ["null"]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["i64", v]
    if isinstance(v, float):
        return f64(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return ["list", [untyped(e) for e in v]]
    if isinstance(v, dict):
        return ["map", [[text(k), untyped(e)] for k, e in v.items()]]
    raise UsageError("cannot send %r" % (v,))


def plain(d):
    """A tagged description as plain JSON."""
    tag = d[0]
    if tag == "null":
        return None
    if tag in ("bool", "i32", "i64", "kind"):
        return d[1]
    if tag == "f64":
        return struct.unpack("<d", struct.pack("<Q", int(d[1], 16)))[0]
    if tag == "str":
        return bytes.fromhex(d[1]).decode("utf-8", errors="replace")
    if tag == "u8":
        return d[1]
    if tag in ("i32s", "i64s"):
        return d[1]
    if tag == "f64s":
        return [struct.unpack("<d", struct.pack("<Q", int(x, 16)))[0] for x in d[1]]
    if tag == "f32s":
        return [struct.unpack("<f", struct.pack("<I", int(x, 16)))[0] for x in d[1]]
    if tag == "list":
        return [plain(e) for e in d[1]]
    if tag == "map":
        pairs = [(plain(k), plain(v)) for k, v in d[1]]
        if all(isinstance(k, str) for k, _ in pairs):
            return dict(pairs)
        return [[k, v] for k, v in pairs]
    if tag == "msg":
        return dict(zip(FIELDS[d[1]], (plain(e) for e in d[2])))
    return d


def encode(desc):
    writer = codec_peer.Writer(False)
    writer.value(desc)
    return bytes(writer.out)


def decode(payload):
    return codec_peer.decode(payload)


# ---- the socket ----

def default_socket_path():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return os.path.join(runtime, "quorvalen", "ui.sock")
    for var in ("LOCALAPPDATA", "XDG_DATA_HOME"):
        root = os.environ.get(var, "")
        if root.startswith("/"):
            break
    else:
        root = os.path.join(os.environ.get("HOME", ""), ".local", "share")
    return os.path.join(root, "Quorvalen", "run", "ui.sock")


class Connection:
    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.timeout = timeout
        self.buffer = bytearray()
        self.next_id = 1

    def send_frame(self, kind, frame_id, channel, payload):
        name = channel.encode("utf-8")
        length = 1 + 4 + 2 + len(name) + len(payload)
        self.sock.sendall(struct.pack("<IBIH", length, kind, frame_id, len(name)) + name + payload)

    def send_message(self, channel, payload):
        frame_id = self.next_id
        self.next_id = (self.next_id + 1) & 0xFFFFFFFF or 1
        self.send_frame(MESSAGE, frame_id, channel, payload)
        return frame_id

    def read_frame(self, deadline):
        """The next frame, or None when the deadline passes."""
        while True:
            if len(self.buffer) >= 4:
                length = struct.unpack_from("<I", self.buffer)[0]
                if length < 7 or length > MAX_FRAME:
                    raise ConnectionLost("malformed frame from the host")
                if len(self.buffer) >= 4 + length:
                    kind, frame_id, size = struct.unpack_from("<BIH", self.buffer, 4)
                    channel = bytes(self.buffer[11:11 + size]).decode("utf-8", errors="replace")
                    payload = bytes(self.buffer[11 + size:4 + length])
                    del self.buffer[:4 + length]
                    return kind, frame_id, channel, payload
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], wait)
            if not ready:
                return None
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionLost("the host closed the connection")
            self.buffer += chunk


class Client:
    def __init__(self, conn, out):
        self.conn = conn
        self.out = out
        self.notifications = 0

    def emit(self, event):
        self.out.write(json.dumps(event, ensure_ascii=False) + "\n")
        self.out.flush()

    def handle_message(self, frame_id, channel, payload):
        """A message from the host: print it and answer it."""
        try:
            value = plain(decode(payload))
        except codec_peer.PeerError as e:
            value = {"undecodable": str(e)}
        if channel == HELLO_CHANNEL:
            self.emit({"hello": value})
        elif channel.startswith(FLUTTER_PREFIX):
            self.notifications += 1
            arg = value[0] if isinstance(value, list) and value else value
            self.emit({"notification": channel[len(FLUTTER_PREFIX):], "value": arg})
        else:
            self.emit({"message": channel, "value": value})
            self.conn.send_frame(REPLY, frame_id, channel, b"")  # no handler here
            return
        self.conn.send_frame(REPLY, frame_id, channel, encode(["list", [["null"]]]))

    def wait_reply(self, want_id, timeout):
        """Serves the host's messages until the reply to `want_id` comes."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.conn.read_frame(deadline)
            if frame is None:
                raise TimeoutError("no answer in %g s" % timeout)
            kind, frame_id, channel, payload = frame
            if kind == MESSAGE:
                self.handle_message(frame_id, channel, payload)
            elif frame_id == want_id:
                return payload

    def serve(self, until, deadline):
        """Answers the host's messages until `until()` or the deadline (None: no deadline)."""
        while not until():
            frame = self.conn.read_frame(deadline)
            if frame is None:
                return
            kind, frame_id, channel, payload = frame
            if kind == MESSAGE:
                self.handle_message(frame_id, channel, payload)

    def call(self, op, args, timeout):
        types = OPERATION_ARGS[op]
        if args is None:
            request = ["null"]
        else:
            if not isinstance(args, list):
                raise UsageError("%s: arguments must be a JSON list" % op)
            described = [typed(t, v) for (_, t), v in zip(types, args)]
            described += [untyped(v) for v in args[len(types):]]
            request = ["list", described]
        frame_id = self.conn.send_message(HOST_PREFIX + op, encode(request))
        payload = self.wait_reply(frame_id, timeout)
        if not payload:
            self.emit({"call": op, "noHandler": True})
            return False
        value = plain(decode(payload))
        if isinstance(value, list) and len(value) == 1:
            self.emit({"call": op, "result": value[0]})
            return True
        if isinstance(value, list) and len(value) >= 2:
            self.emit({"call": op, "error": {"code": value[0], "message": value[1],
                                             "details": value[2] if len(value) > 2 else None}})
            return False
        self.emit({"call": op, "unexpected": value})
        return False


def describe_type(ftype):
    if ftype.startswith("msg"):
        return "{%s}" % ", ".join(FIELDS[int(ftype[3:])])
    return {"kind": "kind (0-27 or name)", "bool": "true/false", "str": "string"}[ftype]


def interactive(client, timeout):
    """Calls read from standard input, one a line, with notifications printed meanwhile."""
    conn = client.conn
    pending = b""
    ok = True
    while True:
        ready, _, _ = select.select([conn.sock, 0], [], [])
        if conn.sock in ready:
            chunk = conn.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionLost("the host closed the connection")
            conn.buffer += chunk
            while True:
                frame = conn.read_frame(time.monotonic())
                if frame is None:
                    break
                kind, frame_id, channel, payload = frame
                if kind == MESSAGE:
                    client.handle_message(frame_id, channel, payload)
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                return ok
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.decode("utf-8", errors="replace").strip()
                if not line or line.startswith("#"):
                    continue
                op, _, rest = line.partition(" ")
                words = [op] + ([rest.strip()] if rest.strip() else [])
                try:
                    for call_op, args in parse_calls(words):
                        ok = client.call(call_op, args, timeout) and ok
                except (UsageError, codec_peer.PeerError) as e:
                    client.emit({"usageError": str(e)})
                    ok = False


def parse_calls(words):
    calls = []
    i = 0
    while i < len(words):
        op = words[i]
        if op not in OPERATION_ARGS:
            raise UsageError("unknown operation %r (see --list)" % op)
        args = None
        if i + 1 < len(words) and words[i + 1][:1] in ("[", "{"):
            try:
                args = json.loads(words[i + 1])
            except json.JSONDecodeError as e:
                raise UsageError("%s: arguments are not JSON: %s" % (op, e))
            if isinstance(args, dict):
                args = [args]
            i += 1
        elif OPERATION_ARGS[op]:
            raise UsageError("%s needs arguments: %s" % (
                op, ", ".join("%s (%s)" % a for a in OPERATION_ARGS[op])))
        calls.append((op, args))
        i += 1
    return calls


def main(argv):
    opts = {"socket": None, "first_frame": False, "notifications": 0, "listen": None,
            "timeout": 10.0, "interactive": False}
    words = []
    i = 0
    try:
        while i < len(argv):
            a = argv[i]
            if a == "--list":
                for op, args in OPERATIONS:
                    print("%-24s %s" % (op, ", ".join("%s: %s" % (n, describe_type(t))
                                                       for n, t in args)))
                return 0
            if a in ("-h", "--help"):
                sys.stdout.write(__doc__)
                return 0
            if a == "--first-frame":
                opts["first_frame"] = True
            elif a == "--interactive":
                opts["interactive"] = True
            elif a in ("--socket", "--notifications", "--listen", "--timeout"):
                if i + 1 >= len(argv):
                    raise UsageError("%s needs a value" % a)
                value = argv[i + 1]
                i += 1
                if a == "--socket":
                    opts["socket"] = value
                elif a == "--notifications":
                    opts["notifications"] = int(value)
                else:
                    opts[a[2:]] = float(value)
            elif a.startswith("--"):
                raise UsageError("unknown option %s" % a)
            else:
                words.append(a)
            i += 1
        calls = parse_calls(words)
    except (UsageError, ValueError) as e:
        sys.stderr.write("ui_client: %s\n" % e)
        return 2

    path = opts["socket"] or default_socket_path()
    client = None
    listening = False
    try:
        conn = Connection(path, opts["timeout"])
        client = Client(conn, sys.stdout)
        # The hello comes first.
        frame = conn.read_frame(time.monotonic() + opts["timeout"])
        if frame is None:
            raise TimeoutError("no hello from the host")
        kind, frame_id, channel, payload = frame
        if kind == MESSAGE:
            client.handle_message(frame_id, channel, payload)
        if opts["first_frame"]:
            first = conn.send_message(FIRST_FRAME_CHANNEL, encode(["null"]))
            client.wait_reply(first, opts["timeout"])
        ok = True
        for op, args in calls:
            ok = client.call(op, args, opts["timeout"]) and ok
        if opts["notifications"] > 0:
            wanted = opts["notifications"]
            client.serve(lambda: client.notifications >= wanted,
                         time.monotonic() + opts["timeout"])
            if client.notifications < wanted:
                raise TimeoutError("fewer notifications than expected")
        if opts["interactive"]:
            ok = interactive(client, opts["timeout"]) and ok
        if opts["listen"] is not None:
            listening = True
            deadline = None if opts["listen"] == 0 else time.monotonic() + opts["listen"]
            client.serve(lambda: False, deadline)
        return 0 if ok else 3
    except UsageError as e:
        sys.stderr.write("ui_client: %s\n" % e)
        return 2
    except ConnectionLost as e:
        if client:
            client.emit({"closed": True})
        sys.stderr.write("ui_client: %s\n" % e)
        return 0 if listening and opts["listen"] == 0 else 1
    except (OSError, TimeoutError, codec_peer.PeerError) as e:
        sys.stderr.write("ui_client: %s: %s\n" % (path, e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
