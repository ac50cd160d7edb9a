#!/usr/bin/python3
# Injects pointer and keyboard input into a wlroots compositor through the
# zwlr_virtual_pointer_manager_v1 and zwp_virtual_keyboard_manager_v1
# protocols, speaking the Wayland wire format directly (Debian 12 has no
# Python binding for libwayland-client).
#
# One pointer and one keyboard device live for the whole run: a device made
# per event is added to the seat after its first events have already gone.
# Commands come one per line on stdin; each is acknowledged with "ok" on
# stdout once the compositor has processed it (a wl_display.sync round trip):
#   move_abs X Y W H        absolute motion to (X, Y) in a W x H extent
#   move DX DY              relative motion
#   button CODE 1|0         press / release (Linux input codes, 272 = BTN_LEFT)
#   axis 0|1 VALUE          vertical / horizontal scroll (wheel source)
#   key KEYSYM_NAME         press and release the key bound to an X keysym name
#   quit
# The keyboard's keymap maps keycodes 9.. to the keysyms named in --keysyms
# (default: a b c Return space), uploaded once like wtype does.
import argparse
import array
import os
import socket
import struct
import sys
import tempfile
import time


class Wayland:
    """A minimal Wayland client connection: requests out, events dispatched by object id."""

    def __init__(self):
        name = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        path = name if name.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2  # 1 is wl_display
        self.handlers = {}
        self.buf = b""
        self.globals = {}
        self.handlers[1] = self._display_event

    def new_id(self, handler=None):
        oid = self.next_id
        self.next_id += 1
        if handler:
            self.handlers[oid] = handler
        return oid

    @staticmethod
    def _string(s):
        raw = s.encode() + b"\0"
        return struct.pack("<I", len(raw)) + raw + b"\0" * (-len(raw) % 4)

    def request(self, oid, opcode, args=b"", fds=()):
        msg = struct.pack("<II", oid, ((8 + len(args)) << 16) | opcode) + args
        if fds:
            self.sock.sendmsg([msg], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
        else:
            self.sock.sendall(msg)

    def _display_event(self, opcode, payload):
        if opcode == 0:  # error(object, code, message)
            obj, code, n = struct.unpack_from("<III", payload)
            msg = payload[12:12 + n - 1].decode(errors="replace")
            raise RuntimeError(f"wayland error on object {obj}, code {code}: {msg}")

    def dispatch(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("compositor closed the connection")
        self.buf += data
        while len(self.buf) >= 8:
            oid, word = struct.unpack_from("<II", self.buf)
            size = word >> 16
            if len(self.buf) < size:
                break
            payload, self.buf = self.buf[8:size], self.buf[size:]
            handler = self.handlers.get(oid)
            if handler:
                handler(word & 0xFFFF, payload)

    def roundtrip(self):
        done = []
        cb = self.new_id(lambda op, p: done.append(True))
        self.request(1, 0, struct.pack("<I", cb))  # wl_display.sync
        while not done:
            self.dispatch()
        del self.handlers[cb]

    def registry(self):
        def on_global(opcode, payload):
            if opcode == 0:
                name, n = struct.unpack_from("<II", payload)
                iface = payload[8:8 + n - 1].decode()
                (version,) = struct.unpack_from("<I", payload, 8 + n + (-n % 4))
                self.globals[iface] = (name, version)
        self.reg = self.new_id(on_global)
        self.request(1, 1, struct.pack("<I", self.reg))  # wl_display.get_registry
        self.roundtrip()

    def bind(self, iface, version):
        if iface not in self.globals:
            raise RuntimeError(f"compositor lacks {iface}")
        name, have = self.globals[iface]
        oid = self.new_id()
        self.request(self.reg, 0, struct.pack("<I", name) + self._string(iface)
                     + struct.pack("<II", min(version, have), oid))
        return oid


def fixed(v):
    return struct.pack("<i", int(round(v * 256)))


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def keymap_text(keysyms):
    codes = "".join(f"  <K{i}> = {9 + i};\n" for i in range(len(keysyms)))
    syms = "".join(f"  key <K{i}> {{ [ {k} ] }};\n" for i, k in enumerate(keysyms))
    return ("xkb_keymap {\n"
            f"xkb_keycodes \"lab\" {{\n  minimum = 8;\n  maximum = 255;\n{codes}}};\n"
            "xkb_types \"lab\" { include \"complete\" };\n"
            "xkb_compatibility \"lab\" { include \"complete\" };\n"
            f"xkb_symbols \"lab\" {{\n{syms}}};\n"
            "};\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keysyms", default="a b c Return space")
    opts = ap.parse_args()
    keysyms = opts.keysyms.split()

    wl = Wayland()
    wl.registry()
    seat = wl.bind("wl_seat", 1)
    vpm = wl.bind("zwlr_virtual_pointer_manager_v1", 2)
    vkm = wl.bind("zwp_virtual_keyboard_manager_v1", 1)
    pointer = wl.new_id()
    wl.request(vpm, 0, struct.pack("<II", seat, pointer))  # create_virtual_pointer(seat, id)
    keyboard = wl.new_id()
    wl.request(vkm, 0, struct.pack("<II", seat, keyboard))  # create_virtual_keyboard(seat, id)

    text = keymap_text(keysyms).encode() + b"\0"
    with tempfile.TemporaryFile() as f:
        f.write(text)
        f.flush()
        # keymap(format = xkb_v1, fd, size)
        wl.request(keyboard, 0, struct.pack("<II", 1, len(text)), fds=[f.fileno()])
        wl.roundtrip()

    def frame():
        wl.request(pointer, 4)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "quit":
            break
        if cmd == "move_abs":
            x, y, w, h = map(int, args)
            wl.request(pointer, 1, struct.pack("<IIIII", now_ms(), x, y, w, h))
            frame()
        elif cmd == "move":
            dx, dy = map(float, args)
            wl.request(pointer, 0, struct.pack("<I", now_ms()) + fixed(dx) + fixed(dy))
            frame()
        elif cmd == "button":
            code, state = map(int, args)
            wl.request(pointer, 2, struct.pack("<III", now_ms(), code, state))
            frame()
        elif cmd == "axis":
            axis, value = int(args[0]), float(args[1])
            wl.request(pointer, 5, struct.pack("<I", 0))  # axis_source(wheel)
            wl.request(pointer, 3, struct.pack("<II", now_ms(), axis) + fixed(value))
            frame()
        elif cmd == "key":
            code = keysyms.index(args[0])  # evdev code: keymap keycode minus 8
            for state in (1, 0):
                wl.request(keyboard, 1, struct.pack("<III", now_ms(), code + 1, state))
        else:
            print(f"unknown command {cmd}", flush=True)
            continue
        wl.roundtrip()
        print("ok", flush=True)

    wl.request(pointer, 8)   # zwlr_virtual_pointer_v1.destroy
    wl.request(keyboard, 3)  # zwp_virtual_keyboard_v1.destroy
    wl.roundtrip()


if __name__ == "__main__":
    main()
