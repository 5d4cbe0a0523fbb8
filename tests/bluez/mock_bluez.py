#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, for the tests of the BlueZ backend.

It serves the object paths and interfaces the backend uses: the object
manager at /, AgentManager1 and ProfileManager1 at /org/bluez, one adapter
/org/bluez/hci0 (unless --no-adapter) and its devices. The devices are the
device files of a simulated-radio directory (--radio): a discovery makes them
known, with the address of the file's name and its class and name.

Pairing asks the agent of the caller (RequestPinCode, or RequestPasskey with
--pairing passkey) and checks the answer with the device itself: it connects
to the device's port, sends "VSIM" and the four passkey characters and takes
'A' for a pairing and anything else for a refusal. ConnectProfile of the
serial-port UUID connects again with the paired passkey and hands the
connected TCP socket to the caller's Profile1.NewConnection: the stream then
runs between the library and the device.

With --probe, pairing first asks the agent for the PIN code of another
device, and from another connection than bluetoothd's; a connect first
offers the profile a connection to another device, and one from another
connection.

Every call is written to --log, one line each, for the tests to look at.
"""

import argparse
import os
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER_PATH = "/org/bluez/hci0"
SERIAL_PORT = "00001101-0000-1000-8000-00805f9b34fb"
ERROR = "org.bluez.Error."


class BluezError(dbus.DBusException):
    def __init__(self, name, text=""):
        super().__init__(text or name)
        self._dbus_error_name = ERROR + name


class Log:
    def __init__(self, path):
        self.path = path

    def __call__(self, *words):
        with open(self.path, "a", encoding="utf-8") as log:
            log.write(" ".join(str(w) for w in words) + "\n")


def read_device_files(radio):
    """address text -> (class, port, name) of the well-formed device files."""
    devices = {}
    for entry in sorted(os.listdir(radio)):
        if not entry.endswith(".device") or len(entry) != 19:
            continue
        fields = {}
        try:
            with open(os.path.join(radio, entry), encoding="utf-8") as text:
                for line in text:
                    key, _, value = line.strip().partition("=")
                    fields[key.strip()] = value.strip()
            cod = int(fields["class"], 0)
            port = int(fields["port"])
        except (OSError, KeyError, ValueError):
            continue
        digits = entry[:12]
        address = ":".join(digits[i:i + 2] for i in range(0, 12, 2))
        devices[address] = (cod, port, fields.get("name", ""))
    return devices


def dial(port, passkey):
    """Connects to the device and runs its handshake: the socket, or None when refused."""
    stream = socket.create_connection(("127.0.0.1", port), timeout=10)
    stream.sendall(b"VSIM" + passkey.encode("ascii", "replace")[:4].ljust(4, b"-"))
    answer = stream.recv(1)
    if answer != b"A":
        stream.close()
        return None
    stream.settimeout(None)
    return stream


class Device(dbus.service.Object):
    def __init__(self, mock, address, cod, port, name):
        self.path = ADAPTER_PATH + "/dev_" + address.replace(":", "_")
        super().__init__(mock.bus, self.path)
        self.mock, self.address, self.cod, self.port, self.name = mock, address, cod, port, name
        self.passkey = None  # of the pairing, None while unpaired

    def properties(self):
        props = {"Address": self.address, "Adapter": dbus.ObjectPath(ADAPTER_PATH),
                 "Paired": dbus.Boolean(self.passkey is not None), "Connected": dbus.Boolean(False),
                 "Alias": self.name or self.address.replace(":", "-")}
        if self.cod:
            props["Class"] = dbus.UInt32(self.cod)
        if self.name:
            props["Name"] = self.name
        return {"org.bluez.Device1": props}

    @dbus.service.method("org.bluez.Device1", sender_keyword="sender",
                         async_callbacks=("done", "failed"))
    def Pair(self, sender, done, failed):
        self.mock.log("Pair", self.address)
        if self.passkey is not None:
            failed(BluezError("AlreadyExists"))
            return
        agent = self.mock.agents.get(sender)
        if agent is None:
            failed(BluezError("AuthenticationFailed", "no agent"))
            return
        proxy = dbus.Interface(self.mock.bus.get_object(sender, agent), "org.bluez.Agent1")

        def answered(value):
            passkey = str(value) if self.mock.pairing == "pin" else "%04d" % int(value)
            self.mock.log("agent-answer", self.mock.pairing, passkey)
            try:
                stream = dial(self.port, passkey)
            except OSError:
                failed(BluezError("ConnectionAttemptFailed"))
                return
            if stream is None:
                self.mock.log("pairing-refused", self.address)
                failed(BluezError("AuthenticationFailed"))
                return
            stream.close()
            self.passkey = passkey
            done()

        def refused(error):
            self.mock.log("agent-refused", error.get_dbus_name())
            failed(BluezError("AuthenticationRejected"))

        if self.mock.probing:
            self.probe_agent(sender, agent)
        request = proxy.RequestPinCode if self.mock.pairing == "pin" else proxy.RequestPasskey
        request(dbus.ObjectPath(self.path), reply_handler=answered, error_handler=refused)

    def probe_agent(self, sender, agent):
        """Asks the agent what only bluetoothd may ask, about what only the pairing may ask."""
        stranger = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        probes = (("other-device", self.mock.bus, ADAPTER_PATH + "/dev_FF_FF_FF_FF_FF_FF"),
                  ("other-sender", stranger, self.path))
        for label, bus, device in probes:
            proxy = dbus.Interface(bus.get_object(sender, agent), "org.bluez.Agent1")
            try:
                answer = proxy.RequestPinCode(dbus.ObjectPath(device), timeout=10)
                self.mock.log("probe", label, "answered", answer)
            except dbus.DBusException as error:
                self.mock.log("probe", label, "refused", error.get_dbus_name())
        stranger.close()

    @dbus.service.method("org.bluez.Device1", in_signature="s", sender_keyword="sender",
                         async_callbacks=("done", "failed"))
    def ConnectProfile(self, uuid, sender, done, failed):
        self.mock.log("ConnectProfile", self.address, uuid)
        profile = self.mock.profiles.get((sender, uuid.lower()))
        if profile is None:
            failed(BluezError("DoesNotExist"))
            return
        try:
            stream = dial(self.port, self.passkey or "----")
        except OSError:
            failed(BluezError("Failed", "Host is down"))
            return
        if stream is None:
            failed(BluezError("AuthenticationFailed"))
            return
        # bluetoothd's own sockets do not block, and the one it hands over
        # shares their flags.
        stream.setblocking(False)
        if self.mock.probing:
            self.probe_profile(sender, profile)
        handle = dbus.types.UnixFd(stream.fileno())
        stream.close()  # the message carries a copy
        proxy = dbus.Interface(self.mock.bus.get_object(sender, profile), "org.bluez.Profile1")

        def taken():
            self.mock.log("NewConnection-taken", self.address)
            done()

        def refused(error):
            self.mock.log("NewConnection-refused", error.get_dbus_name())
            failed(BluezError("Failed"))

        proxy.NewConnection(dbus.ObjectPath(self.path), handle, dbus.Dictionary({}, signature="sv"),
                            reply_handler=taken, error_handler=refused)


    def probe_profile(self, sender, profile):
        """Offers the profile connections it must refuse."""
        stranger = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        probes = (("other-device", self.mock.bus, ADAPTER_PATH + "/dev_FF_FF_FF_FF_FF_FF"),
                  ("other-sender", stranger, self.path))
        for label, bus, device in probes:
            ours, theirs = socket.socketpair()
            proxy = dbus.Interface(bus.get_object(sender, profile), "org.bluez.Profile1")
            try:
                proxy.NewConnection(dbus.ObjectPath(device), dbus.types.UnixFd(theirs.fileno()),
                                    dbus.Dictionary({}, signature="sv"), timeout=10)
                self.mock.log("probe", "connection", label, "taken")
            except dbus.DBusException as error:
                self.mock.log("probe", "connection", label, "refused", error.get_dbus_name())
            ours.close()
            theirs.close()
        stranger.close()


class Adapter(dbus.service.Object):
    def __init__(self, mock):
        super().__init__(mock.bus, ADAPTER_PATH)
        self.mock = mock
        self.discovering = False

    def properties(self):
        return {"org.bluez.Adapter1": {"Address": "00:AA:00:00:00:01", "Powered": dbus.Boolean(True),
                                       "Discovering": dbus.Boolean(self.discovering)}}

    @dbus.service.method("org.bluez.Adapter1", in_signature="a{sv}")
    def SetDiscoveryFilter(self, properties):
        self.mock.log("SetDiscoveryFilter", ",".join("%s=%s" % kv for kv in sorted(properties.items())))

    @dbus.service.method("org.bluez.Adapter1")
    def StartDiscovery(self):
        self.mock.log("StartDiscovery")
        self.discovering = True
        self.mock.find_devices()

    @dbus.service.method("org.bluez.Adapter1")
    def StopDiscovery(self):
        self.mock.log("StopDiscovery")
        if not self.discovering:
            raise BluezError("Failed", "No discovery started")
        self.discovering = False

    @dbus.service.method("org.bluez.Adapter1", in_signature="o")
    def RemoveDevice(self, path):
        self.mock.log("RemoveDevice", path)
        for address, device in list(self.mock.devices.items()):
            if device.path == path:
                device.remove_from_connection()
                del self.mock.devices[address]
                return
        raise BluezError("DoesNotExist")


class Managers(dbus.service.Object):
    def __init__(self, mock):
        super().__init__(mock.bus, "/org/bluez")
        self.mock = mock

    @dbus.service.method("org.bluez.AgentManager1", in_signature="os", sender_keyword="sender")
    def RegisterAgent(self, path, capability, sender):
        self.mock.log("RegisterAgent", capability)
        if sender in self.mock.agents:
            raise BluezError("AlreadyExists")
        self.mock.agents[sender] = path

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o", sender_keyword="sender")
    def UnregisterAgent(self, path, sender):
        self.mock.log("UnregisterAgent")
        if self.mock.agents.pop(sender, None) is None:
            raise BluezError("DoesNotExist")

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}", sender_keyword="sender")
    def RegisterProfile(self, path, uuid, options, sender):
        self.mock.log("RegisterProfile", uuid, ",".join("%s=%s" % kv for kv in sorted(options.items())))
        key = (sender, uuid.lower())
        if key in self.mock.profiles:
            raise BluezError("AlreadyExists")
        self.mock.profiles[key] = path


class Root(dbus.service.Object):
    def __init__(self, mock):
        super().__init__(mock.bus, "/")
        self.mock = mock

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {}
        if self.mock.adapter is not None:
            objects[dbus.ObjectPath(ADAPTER_PATH)] = self.mock.adapter.properties()
        for device in self.mock.devices.values():
            objects[dbus.ObjectPath(device.path)] = device.properties()
        objects[dbus.ObjectPath("/org/bluez")] = {"org.bluez.AgentManager1": {}, "org.bluez.ProfileManager1": {}}
        return objects


class Mock:
    def __init__(self, options):
        self.bus = dbus.SystemBus()
        self.radio = options.radio
        self.pairing = options.pairing
        self.probing = options.probe
        self.log = Log(options.log)
        self.agents = {}
        self.profiles = {}
        self.devices = {}
        self.managers = Managers(self)
        self.root = Root(self)
        self.adapter = None if options.no_adapter else Adapter(self)
        self.name = dbus.service.BusName(BLUEZ, self.bus)

    def find_devices(self):
        # Found in descending address order: bluetoothd's own order is its own.
        for address, (cod, port, name) in sorted(read_device_files(self.radio).items(), reverse=True):
            if address not in self.devices:
                self.devices[address] = Device(self, address, cod, port, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--radio", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pairing", choices=("pin", "passkey"), default="pin")
    parser.add_argument("--no-adapter", action="store_true")
    parser.add_argument("--probe", action="store_true")
    options = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    mock = Mock(options)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit() or False)
    loop.run()
    del mock


if __name__ == "__main__":
    main()
