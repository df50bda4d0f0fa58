#!/usr/bin/env python3
"""hiding_store.py: a Secret Service that hides its locked items, as a password manager's store
does while its database is locked (KeePassXC's, for one), for the tests of with-keyring.sh --hiding.

One collection, the `default` alias, unlocked at start. While it is locked:
- SearchItems lists nothing at all, neither unlocked nor locked, and the collection's Items are
  empty (the database is closed: there is nothing to list);
- Unlock answers with a prompt whose answer the test chose beforehand: "accept" unlocks the
  collection, "dismiss" leaves it locked, as the user's Escape does.

The test steers it on the session bus, object /ru/selvan/test/HidingStore, interface
ru.selvan.test.HidingStore:
  Lock()                       locks the collection, as the store does when idle or with the screen
  SetPrompt(s answer)          "accept" or "dismiss": the answer of every later prompt
  SetSearch(s mode)            "answer", or "hang": SearchItems never answers (a store that waits
                               for its own dialog before it answers a search)
  Dump() -> a(a{ss}ay)         every item's attributes and value, whatever the lock
  Prompts() -> u               how many prompts were shown
Plain sessions only: the client falls back to them when the encrypted kind is refused.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "ru.selvan.test.HidingStore"
NO_OBJECT = dbus.ObjectPath("/")


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class Exported(dbus.service.Object):
    """An object with read-only properties from `properties()` (interface -> {name: value})."""

    def properties(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties().get(interface, {})[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties().get(interface, {}), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface == ITEM and name == "Label":
            self.label = str(value)


class Item(Exported):
    def __init__(self, bus, path, collection, attributes, label, value, content_type):
        super().__init__(bus, path)
        self.path = dbus.ObjectPath(path)
        self.collection = collection
        self.attributes = dict(attributes)
        self.label = label
        self.value = bytes(value)
        self.content_type = content_type

    def properties(self):
        return {ITEM: {
            "Locked": dbus.Boolean(self.collection.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }}

    def secret(self, session):
        if self.collection.locked:
            raise IsLocked("the database is locked")
        return dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(self.value), self.content_type),
                           signature="oayays")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret(session)

    @dbus.service.method(ITEM, in_signature="(oayays)")
    def SetSecret(self, secret):
        if self.collection.locked:
            raise IsLocked("the database is locked")
        self.value = bytes(secret[2])
        self.content_type = str(secret[3])

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        raise NotSupported("the tests never delete")


class Collection(Exported):
    def __init__(self, store, path, label):
        super().__init__(store.bus, path)
        self.store = store
        self.path = dbus.ObjectPath(path)
        self.label = label
        self.locked = False
        self.items = []

    def properties(self):
        shown = [] if self.locked else [item.path for item in self.items]
        return {COLLECTION: {
            "Items": dbus.Array(shown, signature="o"),
            "Label": dbus.String(self.label),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }}

    def matching(self, attributes):
        if self.locked:
            return []
        return [item for item in self.items if all(item.attributes.get(k) == v for k, v in attributes.items())]

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([item.path for item in self.matching(attributes)], signature="o")

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.locked:
            raise IsLocked("the database is locked")
        attributes = dict(properties.get(ITEM + ".Attributes", {}))
        label = str(properties.get(ITEM + ".Label", ""))
        if replace:
            for item in self.matching(attributes):
                if item.attributes == attributes:
                    item.value, item.content_type, item.label = bytes(secret[2]), str(secret[3]), label
                    return item.path, NO_OBJECT
        path = "%s/%d" % (self.path, self.store.next_id())
        item = Item(self.store.bus, path, self, attributes, label, secret[2], str(secret[3]))
        self.items.append(item)
        return item.path, NO_OBJECT


class Alias(Exported):
    """/org/freedesktop/secrets/aliases/default, where clients create items: the default collection."""

    def __init__(self, store):
        super().__init__(store.bus, ROOT + "/aliases/default")
        self.store = store

    def properties(self):
        return self.store.default.properties()

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        return self.store.default.CreateItem(properties, secret, replace)


class Prompt(Exported):
    def __init__(self, store, path, collection):
        super().__init__(store.bus, path)
        self.store = store
        self.collection = collection

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, window_id):
        self.store.prompts += 1
        GLib.idle_add(self.complete, self.store.prompt_answer == "dismiss")

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        GLib.idle_add(self.complete, True)

    def complete(self, dismissed):
        if not dismissed:
            self.collection.locked = False
        unlocked = [] if dismissed else [self.collection.path]
        self.Completed(dismissed, dbus.Array(unlocked, signature="o", variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Store(Exported):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.ids = 0
        self.prompts = 0
        self.prompt_answer = "dismiss"
        self.search = "answer"
        self.collections = [Collection(self, ROOT + "/collection/database", "Passwords")]
        self.default = self.collections[0]
        self.alias = Alias(self)
        self.control = Control(self)

    def next_id(self):
        self.ids += 1
        return self.ids

    def properties(self):
        return {SERVICE: {"Collections": dbus.Array([c.path for c in self.collections], signature="o")}}

    def find(self, path):
        for collection in self.collections:
            if collection.path == path:
                return collection, None
            for item in collection.items:
                if item.path == path:
                    return collection, item
        raise NoSuchObject(path)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, given):
        if algorithm != "plain":
            raise NotSupported("plain sessions only")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/%d" % self.next_id())

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        if self.search == "hang":
            return  # answered never
        found = [item.path for c in self.collections for item in c.matching(attributes)]
        reply(dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        done, waiting = [], None
        for path in objects:
            collection, _ = self.find(path)
            if collection.locked:
                waiting = collection
            else:
                done.append(path)
        if waiting is None:
            return dbus.Array(done, signature="o"), NO_OBJECT
        prompt = Prompt(self, ROOT + "/prompt/%d" % self.next_id(), waiting)
        return dbus.Array(done, signature="o"), dbus.ObjectPath(prompt._object_path)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        for path in objects:
            self.find(path)[0].locked = True
        return dbus.Array(objects, signature="o"), NO_OBJECT

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = {}
        for path in items:
            _, item = self.find(path)
            if item and not item.collection.locked:
                out[path] = item.secret(session)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return self.default.path if name == "default" else NO_OBJECT

    @dbus.service.method(SERVICE, in_signature="so")
    def SetAlias(self, name, path):
        if name != "default":
            raise NotSupported("the default alias only")
        self.default = self.find(path)[0]

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        raise NotSupported("one database")


class Control(dbus.service.Object):
    def __init__(self, store):
        super().__init__(store.bus, "/ru/selvan/test/HidingStore")
        self.store = store

    @dbus.service.method(CONTROL)
    def Lock(self):
        for collection in self.store.collections:
            collection.locked = True

    @dbus.service.method(CONTROL, in_signature="s")
    def SetPrompt(self, answer):
        if answer not in ("accept", "dismiss"):
            raise NotSupported(answer)
        self.store.prompt_answer = answer

    @dbus.service.method(CONTROL, in_signature="s")
    def SetSearch(self, mode):
        if mode not in ("answer", "hang"):
            raise NotSupported(mode)
        self.store.search = mode

    @dbus.service.method(CONTROL, out_signature="a(a{ss}ay)")
    def Dump(self):
        return dbus.Array([dbus.Struct((dbus.Dictionary(item.attributes, signature="ss"), dbus.ByteArray(item.value)))
                           for c in self.store.collections for item in c.items], signature="(a{ss}ay)")

    @dbus.service.method(CONTROL, out_signature="u")
    def Prompts(self):
        return dbus.UInt32(self.store.prompts)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Store(bus)
    # The name last: a client that sees it finds every object in place.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)  # noqa: F841 (held while we run)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
