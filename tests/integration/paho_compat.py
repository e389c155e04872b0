"""paho-mqtt 2 (Debian 13) wants the callback API version as the client's first argument, where
1.6 (Debian 12) has none. Importing this module makes `paho.Client(...)` written for 1.6 work
on both: on paho 2 it is given version 1 of the callbacks, whose signatures are 1.6's."""
import paho.mqtt.client as paho

if hasattr(paho, "CallbackAPIVersion") and not getattr(paho.Client, "_tarq_v1", False):
    _Client = paho.Client

    class _V1Client(_Client):
        _tarq_v1 = True

        def __init__(self, *args, **kw):
            if "callback_api_version" not in kw and not (args and isinstance(args[0], paho.CallbackAPIVersion)):
                args = (paho.CallbackAPIVersion.VERSION1,) + args
            super().__init__(*args, **kw)

    paho.Client = _V1Client
