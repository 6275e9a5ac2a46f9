#!/usr/bin/env python3
"""A stand-in for the user interface's end of the channels: encodes and decodes values and
channel messages in the toolkit's standard message codec with our custom type codes 129-136.
Standard library only.

Values are described as tagged JSON, one per line:
  ["null"]  ["bool", true]  ["i32", 5]  ["i64", 5]  ["f64", "<16 hex digits of the bits>"]
  ["str", "<hex of the UTF-8 bytes>"]  ["u8", "<hex>"]  ["i32s", [..]]  ["i64s", [..]]
  ["f64s", ["<16 hex>", ..]]  ["f32s", ["<8 hex>", ..]]  ["list", [..]]  ["map", [[k, v], ..]]
  ["kind", 5]  ["msg", 130, [field, ..]]

Commands (input on stdin, one item a line; one answer a line, "ERR <text>" on failure):
  encode          description -> hex, every integer written as a 64-bit value, the way the
                  user interface's generated code writes them (the kind included)
  encode --exact  description -> hex, integers as tagged, the kind as a 32-bit integer
  decode          hex -> description; message fields are checked against their types
"""

import json
import struct
import sys

NULL, TRUE, FALSE, INT32, INT64, LARGE_INT, FLOAT64, STRING = 0, 1, 2, 3, 4, 5, 6, 7
UINT8_LIST, INT32_LIST, INT64_LIST, FLOAT64_LIST, LIST, MAP, FLOAT32_LIST = 8, 9, 10, 11, 12, 13, 14
KIND = 129
MAX_DEPTH = 64

# Field types of each message, in field order.
SCHEMAS = {
    130: ["kind", "f64", "f64", "f64", "f64"],
    131: ["bool", "bool", "i64", "bool", "bool", "bool", "bool", "f64", "bool", "str"],
    132: ["kind", "bool", "msg130", "msg131"],
    133: ["i64", "f64", "f64", "f64", "optf64"],
    134: ["bool", "str", "str", "str", "str"],
    135: ["bool", "i64", "i64", "i64", "i64", "bool", "bool", "bool", "bool", "bool", "i64",
          "str", "str", "str", "str", "bool", "str", "str"],
    136: ["bool", "list", "bool"],
}


class PeerError(Exception):
    pass


def check_field(ftype, desc):
    tag = desc[0]
    ok = {
        "kind": tag == "kind",
        "f64": tag == "f64",
        "bool": tag == "bool",
        "i64": tag in ("i64", "i32"),
        "str": tag == "str",
        "optf64": tag in ("null", "f64"),
        "list": tag == "list",
    }.get(ftype)
    if ok is None:  # a nested message
        ok = tag == "msg" and desc[1] == int(ftype[3:])
    if not ok:
        raise PeerError("field of type %s holds %s" % (ftype, tag))


def check_message(code, fields):
    schema = SCHEMAS.get(code)
    if schema is None:
        raise PeerError("unknown message code %d" % code)
    if len(fields) < len(schema):
        raise PeerError("message %d has %d fields, needs %d" % (code, len(fields), len(schema)))
    fields = fields[:len(schema)]
    for ftype, desc in zip(schema, fields):
        check_field(ftype, desc)
    return fields


class Writer:
    def __init__(self, exact):
        self.out = bytearray()
        self.exact = exact

    def align(self, n):
        while len(self.out) % n:
            self.out.append(0)

    def size(self, n):
        if n < 254:
            self.out.append(n)
        elif n <= 0xFFFF:
            self.out.append(254)
            self.out += struct.pack("<H", n)
        else:
            self.out.append(255)
            self.out += struct.pack("<I", n)

    def int_value(self, v, wide):
        if wide:
            self.out.append(INT64)
            self.out += struct.pack("<q", v)
        else:
            self.out.append(INT32)
            self.out += struct.pack("<i", v)

    def value(self, d):
        tag = d[0]
        o = self.out
        if tag == "null":
            o.append(NULL)
        elif tag == "bool":
            o.append(TRUE if d[1] else FALSE)
        elif tag in ("i32", "i64"):
            self.int_value(d[1], tag == "i64" or not self.exact)
        elif tag == "f64":
            o.append(FLOAT64)
            self.align(8)
            o += struct.pack("<Q", int(d[1], 16))
        elif tag in ("str", "u8"):
            data = bytes.fromhex(d[1])
            o.append(STRING if tag == "str" else UINT8_LIST)
            self.size(len(data))
            o += data
        elif tag in ("i32s", "f32s"):
            o.append(INT32_LIST if tag == "i32s" else FLOAT32_LIST)
            self.size(len(d[1]))
            self.align(4)
            for v in d[1]:
                o += struct.pack("<i", v) if tag == "i32s" else struct.pack("<I", int(v, 16))
        elif tag in ("i64s", "f64s"):
            o.append(INT64_LIST if tag == "i64s" else FLOAT64_LIST)
            self.size(len(d[1]))
            self.align(8)
            for v in d[1]:
                o += struct.pack("<q", v) if tag == "i64s" else struct.pack("<Q", int(v, 16))
        elif tag == "list":
            o.append(LIST)
            self.size(len(d[1]))
            for v in d[1]:
                self.value(v)
        elif tag == "map":
            o.append(MAP)
            self.size(len(d[1]))
            for k, v in d[1]:
                self.value(k)
                self.value(v)
        elif tag == "kind":
            o.append(KIND)
            self.int_value(d[1], not self.exact)
        elif tag == "msg":
            fields = check_message(d[1], d[2])
            o.append(d[1])
            self.value(["list", fields])
        else:
            raise PeerError("unknown tag %r" % tag)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.depth = 0

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise PeerError("truncated at %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def align(self, n):
        if self.pos % n:
            self.take(n - self.pos % n)

    def size(self):
        first = self.take(1)[0]
        if first < 254:
            return first
        if first == 254:
            return struct.unpack("<H", self.take(2))[0]
        return struct.unpack("<I", self.take(4))[0]

    def value(self):
        if self.depth >= MAX_DEPTH:
            raise PeerError("nested too deeply")
        self.depth += 1
        try:
            return self.value_of_type(self.take(1)[0])
        finally:
            self.depth -= 1

    def value_of_type(self, t):
        if t == NULL:
            return ["null"]
        if t in (TRUE, FALSE):
            return ["bool", t == TRUE]
        if t == INT32:
            return ["i32", struct.unpack("<i", self.take(4))[0]]
        if t == INT64:
            return ["i64", struct.unpack("<q", self.take(8))[0]]
        if t == FLOAT64:
            self.align(8)
            return ["f64", "%016x" % struct.unpack("<Q", self.take(8))[0]]
        if t in (STRING, LARGE_INT):
            return ["str", self.take(self.size()).hex()]
        if t == UINT8_LIST:
            return ["u8", self.take(self.size()).hex()]
        if t in (INT32_LIST, FLOAT32_LIST):
            n = self.size()
            self.align(4)
            raw = self.take(4 * n)
            if t == INT32_LIST:
                return ["i32s", list(struct.unpack("<%di" % n, raw))]
            return ["f32s", ["%08x" % v for v in struct.unpack("<%dI" % n, raw)]]
        if t in (INT64_LIST, FLOAT64_LIST):
            n = self.size()
            self.align(8)
            raw = self.take(8 * n)
            if t == INT64_LIST:
                return ["i64s", list(struct.unpack("<%dq" % n, raw))]
            return ["f64s", ["%016x" % v for v in struct.unpack("<%dQ" % n, raw)]]
        if t == LIST:
            return ["list", [self.value() for _ in range(self.size())]]
        if t == MAP:
            n = self.size()
            pairs = []
            for _ in range(n):
                k = self.value()
                pairs.append([k, self.value()])
            return ["map", pairs]
        if t == KIND:
            v = self.value()
            if v[0] == "null":
                return v
            if v[0] not in ("i32", "i64"):
                raise PeerError("kind holds %s" % v[0])
            return ["kind", v[1]]
        if t in SCHEMAS:
            v = self.value()
            if v[0] != "list":
                raise PeerError("message %d holds %s" % (t, v[0]))
            return ["msg", t, check_message(t, v[1])]
        raise PeerError("unknown type code %d" % t)


def decode(data):
    if not data:
        return ["null"]
    reader = Reader(data)
    value = reader.value()
    if reader.pos != len(data):
        raise PeerError("%d bytes after the message" % (len(data) - reader.pos))
    return value


def main(argv):
    if not argv or argv[0] not in ("encode", "decode"):
        sys.stderr.write(__doc__)
        return 2
    exact = "--exact" in argv[1:]
    for line in sys.stdin:
        line = line.strip()
        try:
            if argv[0] == "encode":
                writer = Writer(exact)
                writer.value(json.loads(line))
                print(bytes(writer.out).hex())
            else:
                print(json.dumps(decode(bytes.fromhex(line)), separators=(",", ":")))
        except (PeerError, ValueError, KeyError, IndexError, TypeError, struct.error) as e:
            print("ERR %s" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
