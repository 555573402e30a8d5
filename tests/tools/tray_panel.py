#!/usr/bin/python3
"""The desktop side of the tray's black-box tests: a stand-in panel on a private D-Bus session.

Runs with the system's /usr/bin/python3, which has the GObject and D-Bus bindings (python3-gi, python3-dbus).

    tray_panel.py watcher FILE [--refuse-until FLAG]
                                   a StatusNotifierWatcher on the session bus; every item that registers is
                                   appended to FILE as a JSON line {"bus", "path", "pid"}; runs until killed.
                                   With --refuse-until every registration is answered with an error and not
                                   recorded while the file FLAG does not exist (a panel that was not ready)
    tray_panel.py layout BUS PATH  the item's menu as JSON: [{"id", "label", "enabled", "separator", "toggle",
                                   "checked"}, ...] top to bottom
    tray_panel.py click BUS PATH ID   a "clicked" event on menu item ID
    tray_panel.py icon BUS PATH    {"name", "theme_path"} of the item's icon
    tray_panel.py clipboard        the text on the CLIPBOARD selection of $DISPLAY ("" when none)
    tray_panel.py screenshot BUS PATH OUT   the item's menu drawn as a GTK menu, saved as PNG OUT
"""

import json
import os
import sys
import time

import dbus

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def watcher(out_path, refuse_until=None):
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
    driver = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(name, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="",
                             sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            if refuse_until is not None and not os.path.exists(refuse_until):
                raise dbus.exceptions.DBusException("not ready", name="org.freedesktop.DBus.Error.Failed")
            if service.startswith("/"):
                bus_name, path = sender, service
            else:
                bus_name, path = service, "/StatusNotifierItem"
            pid = int(driver.GetConnectionUnixProcessID(sender))
            self.items.append(bus_name + path)
            with open(out_path, "a") as f:
                f.write(json.dumps({"bus": bus_name, "path": path, "pid": pid}) + "\n")
            self.StatusNotifierItemRegistered(bus_name + path)

        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    Watcher()
    with open(out_path + ".ready", "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


def item_props(bus_name, path):
    bus = dbus.SessionBus()
    props = dbus.Interface(bus.get_object(bus_name, path), dbus.PROPERTIES_IFACE)
    return props, bus


def menu_object(bus_name, path):
    props, bus = item_props(bus_name, path)
    menu_path = props.Get(ITEM_IFACE, "Menu")
    return dbus.Interface(bus.get_object(bus_name, menu_path), MENU_IFACE)


def layout(bus_name, path):
    _, (_, _, children) = menu_object(bus_name, path).GetLayout(0, -1, dbus.Array([], signature="s"))
    out = []
    for child in children:
        cid, cprops, _ = child
        separator = str(cprops.get("type", "standard")) == "separator"
        out.append({
            "id": int(cid),
            "label": str(cprops.get("label", "")),
            "enabled": bool(cprops.get("enabled", True)),
            "visible": bool(cprops.get("visible", True)),
            "separator": separator,
            "toggle": str(cprops.get("toggle-type", "")),
            "checked": int(cprops.get("toggle-state", 0)) == 1,
        })
    return out


def click(bus_name, path, item_id):
    menu_object(bus_name, path).Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                                      dbus.UInt32(int(time.time())))


def icon(bus_name, path):
    props, _ = item_props(bus_name, path)
    return {"name": str(props.Get(ITEM_IFACE, "IconName")), "theme_path": str(props.Get(ITEM_IFACE, "IconThemePath"))}


def clipboard():
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    return text or ""


def screenshot(bus_name, path, out_path):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk
    items = layout(bus_name, path)
    info = icon(bus_name, path)
    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.move(4, 4)
    image = Gtk.Image.new_from_file(info["theme_path"] + "/" + info["name"] + ".png")
    window.add(image)
    window.show_all()
    menu = Gtk.Menu()
    for entry in items:
        if entry["separator"]:
            widget = Gtk.SeparatorMenuItem()
        elif entry["toggle"] == "checkmark":
            widget = Gtk.CheckMenuItem(label=entry["label"])
            widget.set_active(entry["checked"])
        else:
            widget = Gtk.MenuItem(label=entry["label"])
        widget.set_sensitive(entry["enabled"])
        menu.append(widget)
    menu.show_all()
    rect = Gdk.Rectangle()
    rect.x, rect.y, rect.width, rect.height = 0, 0, 40, 40

    def shoot():
        root = Gdk.get_default_root_window()
        width = menu.get_allocated_width() + 44
        height = menu.get_allocated_height() + 44
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, min(width, root.get_width()), min(height, root.get_height()))
        pixbuf.savev(out_path, "png", [], [])
        Gtk.main_quit()
        return False

    def popup():
        menu.popup_at_rect(window.get_window(), rect, Gdk.Gravity.SOUTH_EAST, Gdk.Gravity.NORTH_WEST, None)
        GLib.timeout_add(700, shoot)
        return False

    GLib.timeout_add(300, popup)
    Gtk.main()


def main(argv):
    command = argv[1]
    if command == "watcher":
        rest = argv[3:]
        watcher(argv[2], rest[rest.index("--refuse-until") + 1] if "--refuse-until" in rest else None)
    elif command == "layout":
        print(json.dumps(layout(argv[2], argv[3])))
    elif command == "click":
        click(argv[2], argv[3], int(argv[4]))
    elif command == "icon":
        print(json.dumps(icon(argv[2], argv[3])))
    elif command == "clipboard":
        print(json.dumps(clipboard()))
    elif command == "screenshot":
        screenshot(argv[2], argv[3], argv[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
