#!/usr/bin/python3
"""A small Secret Service (the freedesktop org.freedesktop.Secret API) for
tests, on the session bus of its environment, that prompts.

It keeps its items in memory in one collection, "login" (also the "default"
alias), and implements what a libsecret client uses: plain sessions,
searching, reading and writing secrets, creating and deleting items, locking
and unlocking. Unlocking a locked collection goes through a prompt object as
the API describes: the client calls Prompt(), and the service answers with
Completed(dismissed, result). How each prompt is answered is set by the test
through a control interface (com.tarnwick.Test.SecretServiceControl at
/com/tarnwick/test/control):

  SetAnswers(as)    answers for the next prompts, in order: "unlock" (the
                    user typed the password), "dismiss" (the user closed the
                    prompt) or "hold" (the prompt stays up until Release or
                    the client dismisses it); once they are used up, prompts
                    are dismissed.
  Release(s)        answers every held prompt with "unlock" or "dismiss".
  Prompts() -> as   what was prompted, in order: "unlock <object path>...".
  HeldPrompts() -> i
  Lock()/Unlock()   locks or unlocks the collection as the desktop does (no
                    prompt).
  IsLocked() -> b
  Reset()           deletes every item, unlocks, forgets answers and prompts.
  Reads() -> as     "<service attribute> <account attribute>" of every item
                    whose secret was handed out, in order.

Only the "plain" session algorithm is offered; a client asking for another
one is told it is not supported and falls back to plain.

Usage: prompting_secret_service.py BUS_NAME. Prints "ready" once it owns the
name; ends when its standard input closes or on SIGTERM.
"""

import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SECRET = "org.freedesktop.Secret"
SERVICE_IFACE = SECRET + ".Service"
COLLECTION_IFACE = SECRET + ".Collection"
ITEM_IFACE = SECRET + ".Item"
SESSION_IFACE = SECRET + ".Session"
PROMPT_IFACE = SECRET + ".Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_IFACE = "com.tarnwick.Test.SecretServiceControl"

ROOT = "/org/freedesktop/secrets"
COLLECTION_PATH = ROOT + "/collection/login"
ALIAS_PATH = ROOT + "/aliases/default"


class SecretError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name)


def is_locked_error():
    return SecretError(SECRET + ".Error.IsLocked", "The collection is locked")


def no_such_object(path):
    return SecretError(SECRET + ".Error.NoSuchObject", "No such object: %s" % path)


def no_session():
    return SecretError(SECRET + ".Error.NoSession", "No such session")


class Properties(dbus.service.Object):
    """An object with properties: subclasses fill properties(interface)."""

    props_interface = None

    def properties(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = self.properties()
        if interface not in ("", self.props_interface) or name not in values:
            raise dbus.exceptions.DBusException(
                "No property %s" % name, name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in ("", self.props_interface):
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties(), signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        self.set_property(name, value)

    def set_property(self, name, value):
        raise dbus.exceptions.DBusException(
            "Property %s is read-only" % name, name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def announce(self, *names):
        values = self.properties()
        self.PropertiesChanged(self.props_interface,
                               dbus.Dictionary({n: values[n] for n in names}, signature="sv"),
                               dbus.Array([], signature="s"))


class Session(dbus.service.Object):
    def __init__(self, service, path):
        super().__init__(service.bus, path)
        self.service = service
        self.path = path

    @dbus.service.method(SESSION_IFACE)
    def Close(self):
        self.service.sessions.pop(self.path, None)
        self.remove_from_connection()


class Item(Properties):
    props_interface = ITEM_IFACE

    def __init__(self, collection, path, attributes, label, secret, content_type):
        super().__init__(collection.service.bus, path)
        self.collection = collection
        self.path = path
        self.attributes = dict(attributes)
        self.label = label
        self.secret = bytes(secret)
        self.content_type = content_type
        self.created = self.modified = int(time.time())

    def properties(self):
        return {
            "Locked": dbus.Boolean(self.collection.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(self.created),
            "Modified": dbus.UInt64(self.modified),
        }

    def set_property(self, name, value):
        if self.collection.locked:
            raise is_locked_error()
        if name == "Label":
            self.label = str(value)
        elif name == "Attributes":
            self.attributes = {str(k): str(v) for k, v in value.items()}
        else:
            super().set_property(name, value)
        self.modified = int(time.time())

    def encoded(self, session):
        self.collection.service.check_session(session)
        self.collection.service.reads.append(
            "%s %s" % (self.attributes.get("service", ""), self.attributes.get("account", "")))
        return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret),
                            dbus.String(self.content_type)), signature="oayays")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if self.collection.locked:
            raise is_locked_error()
        return self.encoded(session)

    @dbus.service.method(ITEM_IFACE, in_signature="(oayays)")
    def SetSecret(self, secret):
        if self.collection.locked:
            raise is_locked_error()
        self.collection.service.check_session(secret[0])
        self.secret = bytes(secret[2])
        self.content_type = str(secret[3])
        self.modified = int(time.time())

    @dbus.service.method(ITEM_IFACE, out_signature="o")
    def Delete(self):
        if self.collection.locked:
            raise is_locked_error()
        self.collection.remove(self)
        return dbus.ObjectPath("/")


class Collection(Properties):
    props_interface = COLLECTION_IFACE
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, service):
        super().__init__(service.bus, COLLECTION_PATH)
        self.add_to_connection(service.bus, ALIAS_PATH)
        self.service = service
        self.path = COLLECTION_PATH
        self.items = []
        self.locked = False
        self.next_item = 1
        self.created = self.modified = int(time.time())

    def properties(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(i.path) for i in self.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(self.created),
            "Modified": dbus.UInt64(self.modified),
        }

    def set_locked(self, locked):
        if self.locked == locked:
            return
        self.locked = locked
        self.announce("Locked")
        for item in self.items:
            item.announce("Locked")

    def matching(self, attributes):
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in attributes.items())]

    def remove(self, item):
        self.items.remove(item)
        item.remove_from_connection()
        self.ItemDeleted(dbus.ObjectPath(item.path))
        self.announce("Items")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([dbus.ObjectPath(i.path) for i in self.matching(attributes)], signature="o")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.locked:
            raise is_locked_error()
        self.service.check_session(secret[0])
        attributes = {str(k): str(v) for k, v in properties.get(ITEM_IFACE + ".Attributes", {}).items()}
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        existing = self.matching(attributes) if replace else []
        if existing:
            item = existing[0]
            item.secret = bytes(secret[2])
            item.content_type = str(secret[3])
            item.label = label
            item.modified = int(time.time())
        else:
            path = "%s/%d" % (self.path, self.next_item)
            self.next_item += 1
            item = Item(self, path, attributes, label, secret[2], str(secret[3]))
            self.items.append(item)
            self.ItemCreated(dbus.ObjectPath(path))
            self.announce("Items")
        return dbus.ObjectPath(item.path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION_IFACE, out_signature="o")
    def Delete(self):
        raise dbus.exceptions.DBusException("The login collection stays",
                                            name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.signal(COLLECTION_IFACE, signature="o")
    def ItemCreated(self, path):
        pass

    @dbus.service.signal(COLLECTION_IFACE, signature="o")
    def ItemDeleted(self, path):
        pass


class Prompt(dbus.service.Object):
    """The prompt of one unlock: answered when the client calls Prompt()."""

    def __init__(self, service, path, objects):
        super().__init__(service.bus, path)
        self.service = service
        self.path = path
        self.objects = list(objects)
        self.prompted = False
        self.done = False

    @dbus.service.method(PROMPT_IFACE, in_signature="s")
    def Prompt(self, window_id):
        if self.prompted:
            return
        self.prompted = True
        self.service.prompts.append("unlock " + " ".join(self.objects))
        answer = self.service.answers.pop(0) if self.service.answers else "dismiss"
        if answer == "hold":
            self.service.held.append(self)
        else:
            # After the method's reply, as a desktop prompt answers later.
            GLib.idle_add(self.answer, answer)

    @dbus.service.method(PROMPT_IFACE)
    def Dismiss(self):
        GLib.idle_add(self.answer, "dismiss")

    def answer(self, answer):
        if self.done:
            return False
        self.done = True
        if self in self.service.held:
            self.service.held.remove(self)
        if answer == "unlock":
            self.service.collection.set_locked(False)
            result = dbus.Array([dbus.ObjectPath(p) for p in self.objects], signature="o")
            self.Completed(False, dbus.Array(result, signature="o", variant_level=1))
        else:
            self.Completed(True, dbus.Array([], signature="o", variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(Properties):
    props_interface = SERVICE_IFACE

    def __init__(self, connection):
        super().__init__(connection, ROOT)
        self.bus = connection
        self.sessions = {}
        self.next_object = 1
        self.answers = []
        self.prompts = []
        self.held = []
        self.reads = []
        self.collection = Collection(self)

    def new_path(self, kind):
        path = "%s/%s/s%d" % (ROOT, kind, self.next_object)
        self.next_object += 1
        return path

    def check_session(self, path):
        if str(path) not in self.sessions:
            raise no_session()

    def find_item(self, path):
        for item in self.collection.items:
            if item.path == path:
                return item
        return None

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, parameters):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("Only plain sessions",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        path = self.new_path("session")
        self.sessions[path] = Session(self, path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        # One collection: asking for the default one gives it.
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [dbus.ObjectPath(i.path) for i in self.collection.matching(attributes)]
        empty = dbus.Array([], signature="o")
        if self.collection.locked:
            return empty, dbus.Array(found, signature="o")
        return dbus.Array(found, signature="o"), empty

    def known(self, path):
        return path in (COLLECTION_PATH, ALIAS_PATH) or self.find_item(path) is not None

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        objects = [str(o) for o in objects if self.known(str(o))]
        if not self.collection.locked or not objects:
            return dbus.Array([dbus.ObjectPath(o) for o in objects], signature="o"), dbus.ObjectPath("/")
        prompt = Prompt(self, self.new_path("prompt"), objects)
        return dbus.Array([], signature="o"), dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        objects = [str(o) for o in objects if self.known(str(o))]
        if objects:
            self.collection.set_locked(True)
        return dbus.Array([dbus.ObjectPath(o) for o in objects], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        self.check_session(session)
        secrets = {}
        for path in items:
            item = self.find_item(str(path))
            # Locked items are left out, as the API says.
            if item is not None and not self.collection.locked:
                secrets[dbus.ObjectPath(item.path)] = item.encoded(session)
        return dbus.Dictionary(secrets, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(SERVICE_IFACE, in_signature="so")
    def SetAlias(self, name, collection):
        pass

    @dbus.service.signal(SERVICE_IFACE, signature="o")
    def CollectionChanged(self, path):
        pass


class Control(dbus.service.Object):
    def __init__(self, service):
        super().__init__(service.bus, "/com/tarnwick/test/control")
        self.service = service

    @dbus.service.method(CONTROL_IFACE, in_signature="as")
    def SetAnswers(self, answers):
        for answer in answers:
            if answer not in ("unlock", "dismiss", "hold"):
                raise dbus.exceptions.DBusException("Unknown answer %s" % answer,
                                                    name="org.freedesktop.DBus.Error.InvalidArgs")
        self.service.answers = [str(a) for a in answers]

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def Release(self, answer):
        for prompt in list(self.service.held):
            GLib.idle_add(prompt.answer, str(answer))

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def Prompts(self):
        return dbus.Array(self.service.prompts, signature="s")

    @dbus.service.method(CONTROL_IFACE, out_signature="i")
    def HeldPrompts(self):
        return len(self.service.held)

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def Reads(self):
        return dbus.Array(self.service.reads, signature="s")

    @dbus.service.method(CONTROL_IFACE)
    def Lock(self):
        self.service.collection.set_locked(True)

    @dbus.service.method(CONTROL_IFACE)
    def Unlock(self):
        self.service.collection.set_locked(False)

    @dbus.service.method(CONTROL_IFACE, out_signature="b")
    def IsLocked(self):
        return self.service.collection.locked

    @dbus.service.method(CONTROL_IFACE)
    def Reset(self):
        collection = self.service.collection
        for item in list(collection.items):
            collection.remove(item)
        collection.set_locked(False)
        for prompt in list(self.service.held):
            prompt.answer("dismiss")
        self.service.answers = []
        self.service.prompts = []
        self.service.reads = []


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    Control(service)
    name = dbus.service.BusName(sys.argv[1], bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def end(*_):
        loop.quit()
        return False

    signal.signal(signal.SIGTERM, lambda *_: GLib.idle_add(end))
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, end)
    print("ready", flush=True)
    loop.run()
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
