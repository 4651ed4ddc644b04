#!/usr/bin/python3
"""Known answers for the Signature Version 4 tests, computed from AWS's published description
of SigV4 (canonical request, string to sign, signing key) with Python's own hashlib and hmac.
Run it to regenerate the constants in aws_signature_test.cpp."""
import hashlib
import hmac
import urllib.parse

ACCESS, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
STAMP = "20261213T235959Z"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def sign(region, service, canonical):
    scope = f"{STAMP[:8]}/{region}/{service}/aws4_request"
    to_sign = f"AWS4-HMAC-SHA256\n{STAMP}\n{scope}\n{sha(canonical)}"
    key = ("AWS4" + SECRET).encode()
    for part in (STAMP[:8], region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


# HTTP: a POST with two extra headers; the canonical headers are sorted by name.
payload, ctype, host = '{"state":{"reported":{"on":true}}}', "application/json", "iot.eu-west-1.amazonaws.com"
headers = {"content-type": ctype, "host": host, "x-amz-content-sha256": sha(payload),
           "x-amz-date": STAMP, "accept": "application/json", "x-amz-security-token": "tok"}
names = sorted(headers)
canonical = "\n".join(["POST", "/things/lamp/shadow", "name=a%20b",
                       "".join(f"{n}:{headers[n]}\n" for n in names), ";".join(names), sha(payload)])
print("http payload hash", sha(payload))
print("http signature", sign("eu-west-1", "iot", canonical))

# MQTT: the presigned WebSocket URL of an IoT endpoint.
endpoint, region = "abc123-ats.iot.us-east-1.amazonaws.com", "us-east-1"
credential = urllib.parse.quote(f"{ACCESS}/{STAMP[:8]}/{region}/iotdevicegateway/aws4_request", safe="")
query = (f"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={credential}"
         f"&X-Amz-Date={STAMP}&X-Amz-SignedHeaders=host")
canonical = "\n".join(["GET", "/mqtt", query, f"host:{endpoint}\n", "host", sha("")])
print("mqtt query", query)
print("mqtt signature", sign(region, "iotdevicegateway", canonical))
print("token", urllib.parse.quote("FwoG/ab+c=", safe=""))
