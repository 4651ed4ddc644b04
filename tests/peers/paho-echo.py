#!/usr/bin/python3
"""An independent MQTT client (Eclipse Paho): announces itself on vyn/from-paho, then answers
every message on vyn/to-paho with "echo <text>" on vyn/from-paho, at the QoS it arrived with."""
import argparse

import paho.mqtt.client as mqtt

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--version", choices=["311", "5"], default="311")
args = parser.parse_args()

protocol = mqtt.MQTTv5 if args.version == "5" else mqtt.MQTTv311
client = mqtt.Client(client_id="paho-echo", protocol=protocol)


def on_connect(c, userdata, flags, rc, properties=None):
    c.subscribe("vyn/to-paho", qos=2)


def on_subscribe(c, userdata, mid, granted, properties=None):
    c.publish("vyn/from-paho", "hello from paho", qos=1)
    print("subscribed", flush=True)


def on_message(c, userdata, msg):
    c.publish("vyn/from-paho", b"echo " + msg.payload, qos=msg.qos)


client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", args.port)
client.loop_forever()
