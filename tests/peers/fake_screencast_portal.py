#!/usr/bin/python3
"""A scripted stand-in for the desktop portal's ScreenCast interface, on python3-dbus.

Usage: fake_screencast_portal.py SCRIPT.json LOG.jsonl

Owns org.freedesktop.portal.Desktop on the session bus and serves
/org/freedesktop/portal/desktop: the ScreenCast "version" property, CreateSession,
SelectSources, Start and OpenPipeWireRemote, and the Request and Session objects with
their Close methods. Each call is logged as one JSON line, its a{sv} options in wire
order as [key, type, value]. Prints "ready" once the name is owned.

The script (JSON object) may hold, per method ("CreateSession", "SelectSources",
"Start", "OpenPipeWireRemote"):
  code       Response code (default 0)
  results    extra Response results (a{sv}, JSON values; "streams" as [[node, {}], ...])
  delay_ms   wait before the Response
  hold       never answer (a chooser left open); Request.Close is logged
  error      answer the call with this D-Bus error name instead
  forge      results a second connection sends first as a Response with code 0
and at the top level:
  version    the property's value (default 4); "missing" answers UnknownInterface
  fd         for OpenPipeWireRemote: "pipewire" (a socket to $XDG_RUNTIME_DIR/pipewire-0,
             default), "socketpair" (the far end is kept; its end of file is logged as
             {"event": "fd-eof"}) or "dead" (the far end is closed at once)
  vanish_after  the method after whose call the portal leaves the bus without answering
"""

import json
import os
import socket
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REQUEST_PREFIX = "/org/freedesktop/portal/desktop/request"
SESSION_PREFIX = "/org/freedesktop/portal/desktop/session"

script = json.load(open(sys.argv[1]))
log_file = open(sys.argv[2], "a", buffering=1)
kept = []  # far ends of socketpairs, watched for end of file


def log(record):
    log_file.write(json.dumps(record) + "\n")


def type_code(value):
    for cls, code in (
        (dbus.Boolean, "b"),
        (dbus.Byte, "y"),
        (dbus.Int16, "n"),
        (dbus.UInt16, "q"),
        (dbus.Int32, "i"),
        (dbus.UInt32, "u"),
        (dbus.Int64, "x"),
        (dbus.UInt64, "t"),
        (dbus.Double, "d"),
        (dbus.ObjectPath, "o"),
        (dbus.String, "s"),
        (dbus.Dictionary, "a{}"),
        (dbus.Array, "a"),
        (dbus.Struct, "()"),
    ):
        if isinstance(value, cls):
            return code
    return "?"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return [[str(k), type_code(v), plain(v)] for k, v in value.items()]
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (int,)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def to_variant_dict(results):
    out = dbus.Dictionary({}, signature="sv")
    for key, value in results.items():
        if key == "streams":
            out[key] = dbus.Array(
                [dbus.Struct((dbus.UInt32(n), dbus.Dictionary(p, signature="sv")), signature="ua{sv}")
                 for n, p in value],
                signature="(ua{sv})",
                variant_level=1,
            )
        elif isinstance(value, bool):
            out[key] = dbus.Boolean(value, variant_level=1)
        elif isinstance(value, int):
            out[key] = dbus.UInt32(value, variant_level=1)
        else:
            out[key] = dbus.String(value, variant_level=1)
    return out


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.closed = False

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        log({"call": "Request.Close", "path": self.path})
        self.closed = True
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        log({"call": "Session.Close", "path": self.path})
        self.remove_from_connection()


def send_response(conn, path, destination, code, results):
    msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
    msg.append(dbus.UInt32(code), to_variant_dict(results), signature="ua{sv}")
    msg.set_destination(destination)
    conn.send_message(msg)
    conn.flush()


class Portal(dbus.service.Object):
    def __init__(self, bus, forger):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.forger = forger
        self.sessions = {}

    def step(self, method):
        return script.get(method, {})

    def vanish_if(self, method):
        if script.get("vanish_after") == method:
            GLib.idle_add(lambda: os._exit(0))

    def request(self, method, sender, options, results):
        step = self.step(method)
        if "error" in step:
            raise dbus.DBusException("scripted failure", name=step["error"])
        token = str(options.get("handle_token", "t"))
        path = "%s/%s/%s" % (REQUEST_PREFIX, sender_element(sender), token)
        req = Request(self.bus, path)
        self.vanish_if(method)
        if step.get("hold") or script.get("vanish_after") == method:
            return dbus.ObjectPath(path)
        if "forge" in step:
            send_response(self.forger, path, sender, 0, step["forge"])
        merged = dict(results)
        merged.update(step.get("results", {}))

        def answer():
            if not req.closed:
                send_response(self.bus, path, sender, step.get("code", 0), merged)
                req.remove_from_connection()
            return False

        delay = step.get("delay_ms", 0)
        if delay:
            GLib.timeout_add(delay, answer)
        else:
            GLib.idle_add(answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        log({"call": "Get", "args": [str(interface), str(name)]})
        version = script.get("version", 4)
        if interface != SCREENCAST or version == "missing":
            raise dbus.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")
        if name != "version":
            raise dbus.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(version)

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        log({"call": "CreateSession", "sender": str(sender), "options": plain(options)})
        token = str(options.get("session_handle_token", "s"))
        spath = "%s/%s/%s" % (SESSION_PREFIX, sender_element(sender), token)
        self.sessions[spath] = Session(self.bus, spath)
        return self.request("CreateSession", sender, options, {"session_handle": spath})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        log({"call": "SelectSources", "session": str(session), "options": plain(options)})
        return self.request("SelectSources", sender, options, {})

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        log({"call": "Start", "session": str(session), "parent_window": str(parent_window),
             "options": plain(options)})
        return self.request("Start", sender, options, {"streams": [[42, {}]]})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h", sender_keyword="sender")
    def OpenPipeWireRemote(self, session, options, sender=None):
        log({"call": "OpenPipeWireRemote", "session": str(session), "options": plain(options)})
        step = self.step("OpenPipeWireRemote")
        if "error" in step:
            raise dbus.DBusException("scripted failure", name=step["error"])
        kind = script.get("fd", "pipewire")
        if kind == "pipewire":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            ours = s.detach()
        else:
            a, b = socket.socketpair()
            ours = a.detach()
            if kind == "dead":
                b.close()
            else:
                far = b.detach()
                kept.append(far)

                def on_far(fd, _cond):
                    try:
                        data = os.read(fd, 4096)
                    except OSError:
                        data = b""
                    if data:
                        return True
                    log({"event": "fd-eof"})
                    return False

                GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, far, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_far)
        fd = dbus.types.UnixFd(ours)
        os.close(ours)
        self.vanish_if("OpenPipeWireRemote")
        return fd


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)
    forger = dbus.bus.BusConnection(address)
    portal = Portal(bus, forger)
    flags = dbus.bus.NAME_FLAG_REPLACE_EXISTING | dbus.bus.NAME_FLAG_DO_NOT_QUEUE
    got = bus.request_name(BUS_NAME, flags)
    if got not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        print("name not owned", file=sys.stderr)
        return 1
    log({"event": "ready", "owner": bus.get_unique_name()})
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
