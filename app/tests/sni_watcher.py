#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus that records the items registered with it.

Usage: sni_watcher.py OUT.jsonl -- appends one JSON object per event: {"why": "ready"} once
the name is owned, then the item's properties each time it registers or signals a change.
"""
import json
import sys

from gi.repository import Gio, GLib

OUT = open(sys.argv[1], "a", buffering=1)
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
KEYS = ("Id", "Title", "Status", "IconName", "IconThemePath", "XAyatanaLabel", "Category", "Menu")
items = []


def write(record):
    OUT.write(json.dumps(record) + "\n")


def dump(conn, bus, path, why):
    def done(c, res):
        try:
            props = c.call_finish(res).unpack()[0]
        except GLib.Error as e:
            write({"why": why, "error": e.message})
            return
        record = {k: props[k] for k in KEYS if k in props}
        record["why"] = why
        write(record)

    conn.call(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
              Gio.DBusCallFlags.NONE, -1, None, done)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method != "RegisterStatusNotifierItem":
        invocation.return_value(None)
        return
    service = params.unpack()[0]
    bus, item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
    items.append(bus + item)
    invocation.return_value(None)
    conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus + item,)))
    dump(conn, bus, item, "registered")
    for signal in ("NewStatus", "NewIcon", "NewTitle", "XAyatanaNewLabel", "NewIconThemePath"):
        def changed(c, s, p, i, name, v, bus=bus, item=item):
            dump(c, bus, item, name)
        conn.signal_subscribe(bus, "org.kde.StatusNotifierItem", signal, item, None,
                              Gio.DBusSignalFlags.NONE, changed)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: write({"why": "ready"}), lambda c, n: sys.exit(1))
GLib.MainLoop().run()
