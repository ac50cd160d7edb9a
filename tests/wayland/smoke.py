#!/usr/bin/python3
# Checks that the headless Wayland lab does what the Wayland capture and input
# code relies on. Runs as the lab user inside the lab (tests/wayland/smoke.sh):
#  a. the ScreenCast portal (CreateSession, SelectSources with an embedded
#     cursor and persist_mode, Start, OpenPipeWireRemote) gives frames through
#     GStreamer's pipewiresrc, and a frame shows the background colour;
#  b. a window drawn afterwards shows up in a later frame;
#  c. a one-pixel pointer nudge (there and back) brings a frame, the first one
#     included: a static screen sends none (reported: frames are damage-only,
#     and even the first mostly waits for a repaint), so this is how a capture
#     gets its first picture without waiting for the user;
#  d. wlroots virtual pointer (absolute motion, button, axis) and virtual
#     keyboard events (wl_input.py, and wtype) reach a wev window;
#  e. closing a session while frames flow leaves the portal backend running,
#     and the restore token from Start lets a second session start without a
#     chooser.
# It also prints figures: CreateSession to first frame, and the CPU time the
# compositor and the portal backend spend per frame. Figures are printed,
# never asserted.
# Exit status: 0 when every check passed, 1 otherwise.
import os
import queue
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BG = os.environ.get("WAYLAND_LAB_BG", "#ff0000").lstrip("#")
BG_RGB = tuple(int(BG[i:i + 2], 16) for i in (0, 2, 4))
WIDTH, HEIGHT = map(int, os.environ.get("WAYLAND_LAB_SIZE", "1920x1080").split("x"))
SPOT = (100, 100)                    # a background spot far from the pointer
PARK = (WIDTH - 20, HEIGHT - 20)     # where the pointer waits
STATIC_SECONDS = float(os.environ.get("SMOKE_STATIC_SECONDS", "3"))
MEASURE_SECONDS = float(os.environ.get("SMOKE_MEASURE_SECONDS", "4"))

failures = []
passes = []


def check(ok, what):
    print(("PASS " if ok else "FAIL ") + what, flush=True)
    (passes if ok else failures).append(what)
    return ok


def info(what):
    print("INFO " + what, flush=True)


class Portal:
    """ScreenCast portal calls; every request waits for its Response signal."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.counter = 0

    def _call(self, method, params, signature, fd_list=False):
        return self.bus.call_with_unix_fd_list_sync(
            "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.ScreenCast", method, params,
            GLib.VariantType(signature), Gio.DBusCallFlags.NONE, 10000, None, None)

    def property(self, name):
        reply = self.bus.call_sync(
            "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", ("org.freedesktop.portal.ScreenCast", name)),
            GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def request(self, method, head, options, timeout=15):
        """Calls METHOD(*head, options) and returns (response code, results)."""
        self.counter += 1
        token = f"smoke{os.getpid()}_{self.counter}"
        path = f"/org/freedesktop/portal/desktop/request/{self.sender}/{token}"
        answer = []
        sub = self.bus.signal_subscribe(
            "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
            path, None, Gio.DBusSignalFlags.NONE,
            lambda *a: answer.append(a[5].unpack()))
        options = dict(options)
        options["handle_token"] = GLib.Variant("s", token)
        sig = "(" + "".join(s for s, _ in head) + "a{sv})"
        params = GLib.Variant(sig, tuple(v for _, v in head) + (options,))
        self._call(method, params, "(o)")
        ctx = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while not answer and time.monotonic() < deadline:
            ctx.iteration(False) or time.sleep(0.002)
        self.bus.signal_unsubscribe(sub)
        if not answer:
            raise RuntimeError(f"{method}: no response in {timeout}s")
        return answer[0]

    def open_session(self, restore_token=None):
        """CreateSession, SelectSources, Start: returns (session, node id, results of Start)."""
        code, res = self.request("CreateSession", [], {
            "session_handle_token": GLib.Variant("s", f"smokes{os.getpid()}_{self.counter}")})
        if code != 0:
            raise RuntimeError(f"CreateSession answered {code}")
        session = res["session_handle"]
        opts = {
            "types": GLib.Variant("u", 1),          # monitor
            "multiple": GLib.Variant("b", False),
            "cursor_mode": GLib.Variant("u", 2),    # embedded
            "persist_mode": GLib.Variant("u", 2),   # until revoked
        }
        if restore_token:
            opts["restore_token"] = GLib.Variant("s", restore_token)
        code, _ = self.request("SelectSources", [("o", session)], opts)
        if code != 0:
            raise RuntimeError(f"SelectSources answered {code}")
        code, res = self.request("Start", [("o", session), ("s", "")], {})
        if code != 0:
            raise RuntimeError(f"Start answered {code}")
        node = res["streams"][0][0]
        return session, node, res

    def open_remote(self, session):
        reply, fds = self._call("OpenPipeWireRemote",
                                GLib.Variant("(oa{sv})", (session, {})), "(h)")
        return fds.get(reply.unpack()[0])

    def close(self, session):
        self.bus.call_sync("org.freedesktop.portal.Desktop", session,
                           "org.freedesktop.portal.Session", "Close", None, None,
                           Gio.DBusCallFlags.NONE, 5000, None)


class Capture:
    """pipewiresrc -> BGRx appsink; keeps the latest sample and counts frames."""

    def __init__(self, fd, node):
        self.pipeline = Gst.parse_launch(
            f"pipewiresrc fd={fd} path={node} do-timestamp=true ! videoconvert ! "
            "video/x-raw,format=BGRx ! appsink name=sink emit-signals=true sync=false "
            "max-buffers=1 drop=true")
        self.cond = threading.Condition()
        self.count = 0
        self.sample = None
        self.times = []
        self.pipeline.get_by_name("sink").connect("new-sample", self._on_sample)
        self.pipeline.set_state(Gst.State.PLAYING)

    def _on_sample(self, sink):
        sample = sink.emit("pull-sample")
        with self.cond:
            self.count += 1
            self.sample = sample
            self.times.append(time.monotonic())
            self.cond.notify_all()
        return Gst.FlowReturn.OK

    def wait_frame(self, after, timeout, pred=None):
        """Waits for a frame numbered above AFTER (and matching PRED); returns its number or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if self.count > after and (pred is None or pred(self.sample)):
                    return self.count
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
                self._raise_errors()

    def settle(self, quiet=0.5, timeout=10):
        """Waits until no frame has come for QUIET seconds (frames of earlier damage drain)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.wait_frame(self.count, quiet) is None:
                return True
        return False

    def _raise_errors(self):
        msg = self.pipeline.get_bus().pop_filtered(Gst.MessageType.ERROR)
        if msg:
            err, dbg = msg.parse_error()
            raise RuntimeError(f"pipeline error: {err.message} ({dbg})")

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)


def pixel(sample, x, y):
    s = sample.get_caps().get_structure(0)
    w = s.get_value("width")
    b, g, r, _ = sample.get_buffer().extract_dup((y * w + x) * 4, 4)
    return (r, g, b)


def size_of(sample):
    s = sample.get_caps().get_structure(0)
    return s.get_value("width"), s.get_value("height")


class Input:
    """wl_input.py as a long-lived child: one virtual pointer and keyboard for the run."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "wl_input.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ack = self.proc.stdout.readline().strip()
        if ack != "ok":
            raise RuntimeError(f"wl_input.py: {line!r} answered {ack!r}")

    def nudge(self):
        self.send("move 1 0")
        self.send("move -1 0")

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(10)


class Wev:
    """wev with line-buffered output read on a thread."""

    def __init__(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "wev"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, *needles, timeout=10):
        """Waits for a line holding every needle; returns it or None."""
        deadline = time.monotonic() + timeout
        for line in self.seen:
            if all(n in line for n in needles):
                return line
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            self.seen.append(line)
            if all(n in line for n in needles):
                return line

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])  # utime + stime


def pid_in_session(needle, session):
    """The process of session SESSION whose executable path holds NEEDLE."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if needle in f.read().split(b"\0")[0] and stat_fields(entry)[3] == session:
                        return int(entry)
            except OSError:
                pass
    return None


def _nudge_until_frame(cap, inp, timeout):
    """Nudges the pointer every 50 ms until a frame comes: how a capture can get
    its first picture at once instead of when the user next changes the screen.
    Returns (frame number or None, nudges sent)."""
    deadline = time.monotonic() + timeout
    start = cap.count
    nudges = 0
    while time.monotonic() < deadline:
        inp.nudge()
        nudges += 1
        got = cap.wait_frame(start, 0.05)
        if got is not None:
            return got, nudges
    return None, nudges


def main():
    Gst.init(None)
    hz = os.sysconf("SC_CLK_TCK")
    sway_pid = int(os.environ["SWAYSOCK"].rsplit(".", 2)[-2])
    xdpw_pid = pid_in_session(b"xdg-desktop-portal-wlr", stat_fields(sway_pid)[3])
    portal = Portal()
    info(f"ScreenCast version {portal.property('version')}, source types "
         f"{portal.property('AvailableSourceTypes')}, cursor modes "
         f"{portal.property('AvailableCursorModes')}")

    inp = Input()
    inp.send(f"move_abs {PARK[0]} {PARK[1]} {WIDTH} {HEIGHT}")

    # Baseline: the compositor's CPU for pointer moves alone, no capture.
    t_sway, t_start = cpu_ticks(sway_pid), time.monotonic()
    moves = 0
    while time.monotonic() - t_start < MEASURE_SECONDS / 2:
        inp.nudge()
        moves += 2
        time.sleep(1 / 60)
    base_per_move = (cpu_ticks(sway_pid) - t_sway) / hz * 1000 / moves

    # a + c: on a static screen the stream stays silent, even for its first
    # frame, until something repaints; a one-pixel pointer nudge is enough.
    time.sleep(0.5)  # let the baseline's last repaints pass
    t0 = time.monotonic()
    session, node, res = portal.open_session()
    t_started = time.monotonic()
    fd = portal.open_remote(session)
    t_remote = time.monotonic()
    cap = Capture(fd, node)
    info(f"CreateSession->Start {1000 * (t_started - t0):.0f} ms, "
         f"->OpenPipeWireRemote {1000 * (t_remote - t0):.0f} ms")
    # Reported, not checked: mostly no frame comes here, but now and then the
    # backend's own probe capture at Start makes the compositor repaint in
    # time for the stream, so a capture must neither wait for nor rely on it.
    first = cap.wait_frame(0, STATIC_SECONDS)
    info(f"static screen: {'a' if first else 'no'} first frame within {STATIC_SECONDS:.0f} s "
         f"without input" + (f" ({1000 * (cap.times[0] - t_remote):.0f} ms after "
                              "OpenPipeWireRemote)" if first else ""))
    if first is None:
        t_n = time.monotonic()
        first, nudges = _nudge_until_frame(cap, inp, 10)
        if first is not None:
            info(f"nudge -> first frame {1000 * (cap.times[0] - t_n):.0f} ms ({nudges} nudges)")
    if check(first is not None, "portal ScreenCast gives a frame through pipewiresrc"):
        w, h = size_of(cap.sample)
        check((w, h) == (WIDTH, HEIGHT), f"frame size {w}x{h} is the output's {WIDTH}x{HEIGHT}")
        px = pixel(cap.sample, *SPOT)
        check(px == BG_RGB, f"pixel {SPOT} is the background {BG_RGB}: {px}")
    token = res.get("restore_token")
    check(bool(token), "Start returns a restore token for persist_mode 2")

    # c: a static screen sends nothing; a nudge brings a frame.
    cap.settle()
    quiet_from = cap.count
    time.sleep(STATIC_SECONDS)
    static_frames = cap.count - quiet_from
    info(f"static screen: {static_frames} frames in {STATIC_SECONDS:.0f} s after the last repaint")
    t_n = time.monotonic()
    got, nudges = _nudge_until_frame(cap, inp, 10)
    if check(got is not None, "pointer nudges on a static screen bring a frame"):
        info(f"nudge -> frame {1000 * (cap.times[got - 1] - t_n):.0f} ms ({nudges} nudges)")

    # b: a window appears in a later frame.
    before = cap.count
    t_w = time.monotonic()
    wev = Wev()
    focused = wev.wait_for("wl_keyboard", "enter")
    check(focused is not None, "wev's window gets keyboard focus")
    got = cap.wait_frame(before, 10, lambda s: pixel(s, *SPOT) != BG_RGB)
    if check(got is not None, f"a frame after the window appeared differs at {SPOT}"):
        info(f"window start -> changed frame {1000 * (cap.times[got - 1] - t_w):.0f} ms, "
             f"colour now {pixel(cap.sample, *SPOT)}")

    # d: pointer and keyboard through the virtual devices.
    cx, cy = WIDTH // 2, HEIGHT // 2
    inp.send(f"move_abs {cx} {cy} {WIDTH} {HEIGHT}")
    check(wev.wait_for("wl_pointer", "motion", f"x, y: {cx}.000000, {cy}.000000") is not None,
          f"virtual pointer absolute motion reaches the window at ({cx}, {cy})")
    inp.send("button 272 1")
    inp.send("button 272 0")
    check(wev.wait_for("button: 272", "state: 1 (pressed)") is not None and
          wev.wait_for("button: 272", "state: 0 (released)") is not None,
          "virtual pointer left button press and release reach the window")
    inp.send("axis 0 15")
    check(wev.wait_for("axis: 0 (vertical)", "value: 15.0") is not None,
          "virtual pointer vertical axis reaches the window")
    inp.send("key a")
    check(wev.wait_for("sym: a", "utf8: 'a'") is not None,
          "virtual keyboard key (keysym a) reaches the window")
    typed = subprocess.run(["wtype", "z"], capture_output=True, text=True, timeout=10)
    check(typed.returncode == 0 and wev.wait_for("sym: z", "utf8: 'z'") is not None,
          "wtype's key (keysym z) reaches the window")

    # Figures: CPU per frame while the pointer moves at 60 Hz under capture.
    inp.send(f"move_abs {PARK[0]} {PARK[1]} {WIDTH} {HEIGHT}")
    cap.wait_frame(cap.count, 1)
    f0, t_sway, t_xdpw = cap.count, cpu_ticks(sway_pid), cpu_ticks(xdpw_pid) if xdpw_pid else 0
    own0 = os.times()
    t_start = time.monotonic()
    moves = 0
    while time.monotonic() - t_start < MEASURE_SECONDS:
        inp.nudge()
        moves += 2
        time.sleep(1 / 60)
    cap.wait_frame(cap.count, 0.2)
    frames = cap.count - f0
    elapsed = time.monotonic() - t_start
    own1 = os.times()
    if frames:
        sway_ms = (cpu_ticks(sway_pid) - t_sway) / hz * 1000
        xdpw_ms = (cpu_ticks(xdpw_pid) - t_xdpw) / hz * 1000 if xdpw_pid else float("nan")
        own_ms = (own1.user + own1.system - own0.user - own0.system) * 1000
        info(f"{WIDTH}x{HEIGHT}: {frames} frames in {elapsed:.1f} s ({frames / elapsed:.1f} fps) "
             f"for {moves} pointer moves; CPU per frame: sway {sway_ms / frames:.1f} ms "
             f"(moves alone {base_per_move * moves / frames:.1f} ms of it), portal backend "
             f"{xdpw_ms / frames:.2f} ms, this process (pipewiresrc, videoconvert, appsink, "
             f"input client) {own_ms / frames:.2f} ms")

    # Closing the session while frames are being copied: the backend must
    # survive (Debian's 0.7.0 crashed here; the lab's build is mended).
    for _ in range(10):
        inp.nudge()
        time.sleep(1 / 60)
    portal.close(session)
    for _ in range(10):
        inp.nudge()
        time.sleep(1 / 60)
    cap.stop()
    os.close(fd)
    check(xdpw_pid is not None and os.path.exists(f"/proc/{xdpw_pid}")
          and stat_fields(xdpw_pid)[0] != "Z",
          "closing a session while frames flow leaves the portal backend running")

    # e: a second session with the restore token starts without a chooser;
    # CreateSession -> first frame when the capture nudges from the start.
    if token:
        try:
            t0 = time.monotonic()
            session2, node2, res2 = portal.open_session(restore_token=token)
            fd2 = portal.open_remote(session2)
            cap2 = Capture(fd2, node2)
            got, nudges = _nudge_until_frame(cap2, inp, 10)
            if check(got is not None, "a session started with the restore token gives frames"):
                info(f"restored session: CreateSession->first frame "
                     f"{1000 * (cap2.times[0] - t0):.0f} ms (nudging every 50 ms from the start, "
                     f"{nudges} nudges); "
                     f"new token {'yes' if res2.get('restore_token') else 'no'}")
            cap2.stop()
            portal.close(session2)
            os.close(fd2)
        except RuntimeError as e:
            check(False, f"a session started with the restore token gives frames: {e}")

    # Reported: a later session on a screen that has stayed still gets no first
    # frame by itself (the first session of a fresh lab usually does).
    inp.send(f"move_abs {PARK[0]} {PARK[1]} {WIDTH} {HEIGHT}")
    time.sleep(1)
    session3, node3, _ = portal.open_session()
    fd3 = portal.open_remote(session3)
    cap3 = Capture(fd3, node3)
    alone = cap3.wait_frame(0, STATIC_SECONDS)
    info(f"later session, static screen: {'a' if alone else 'no'} first frame within "
         f"{STATIC_SECONDS:.0f} s without input")
    t_n = time.monotonic()
    got, nudges = _nudge_until_frame(cap3, inp, 10)
    check(got is not None, "a later session's first frame comes after pointer nudges")
    if got and not alone:
        info(f"later session: first frame {1000 * (cap3.times[0] - t_n):.0f} ms "
             f"after the first nudge ({nudges} nudges)")
    cap3.stop()
    portal.close(session3)
    os.close(fd3)

    wev.close()
    inp.close()
    print(f"smoke: {len(passes)} passed, {len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
