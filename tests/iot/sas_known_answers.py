#!/usr/bin/python3
"""Known answers for the Azure IoT Hub SAS tests, computed from Microsoft's published token
format with Python's own hmac, hashlib, base64 and urllib.parse. Run it to regenerate the
constants in azure_client_unit_test.cpp."""
import base64
import calendar
import datetime
import hashlib
import hmac
import urllib.parse

KEY = base64.b64encode(bytes(range(32))).decode()
NOW = datetime.datetime(2026, 12, 13, 23, 59, 59, 500000, tzinfo=datetime.timezone.utc)


def token(resource, expiry_minutes):
    se = str(calendar.timegm((NOW + datetime.timedelta(minutes=expiry_minutes)).timetuple()))
    sr = urllib.parse.quote(resource, safe="")
    mac = hmac.new(base64.b64decode(KEY), f"{sr}\n{se}".encode(), hashlib.sha256).digest()
    sig = urllib.parse.quote(base64.b64encode(mac).decode(), safe="")
    return f"SharedAccessSignature sr={sr}&sig={sig}&se={se}"


print("key", KEY)
print("device", token("hub.azure-devices.net/devices/dev1", 1440))
print("module", token("hub.azure-devices.net/devices/dev1/modules/m1", 60))

# The HTTP form (provisioning): the signature covers the encoded sr text the token carries.
se = str(calendar.timegm((NOW + datetime.timedelta(minutes=60)).timetuple()))
sr = urllib.parse.quote("0ne00000000/registrations/dev1", safe="")
mac = hmac.new(base64.b64decode(KEY), f"{sr}\n{se}".encode(), hashlib.sha256).digest()
print("http", f"SharedAccessSignature sr={sr}&sig={urllib.parse.quote(base64.b64encode(mac).decode(), safe='')}"
      f"&se={se}&skn=registration")
