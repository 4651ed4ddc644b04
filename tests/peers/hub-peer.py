#!/usr/bin/python3
"""The service side of an Azure IoT Hub, played on a local mosquitto by an independent MQTT
client (Eclipse Paho). Prints one JSON line per message the device sends, and answers as the
hub would: twin GET and PATCH with their responses, and, when the device sends the text
"ask-c2d" or "ask-method", a cloud-to-device message or a direct-method request.

  hub-peer.py --port P --device D
"""
import argparse
import json

import paho.mqtt.client as mqtt

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--device", required=True)
args = parser.parse_args()

client = mqtt.Client(client_id="hub-peer")


def on_connect(c, userdata, flags, rc):
    c.subscribe([("devices/#", 1), ("$iothub/#", 1)])


def on_subscribe(c, userdata, mid, granted):
    print("ready", flush=True)


def rid(topic):
    return topic.split("$rid=")[1]


def on_message(c, userdata, msg):
    topic, text = msg.topic, msg.payload.decode()
    if "/twin/res/" in topic or "/devicebound/" in topic or topic.startswith("$iothub/methods/POST/"):
        return  # our own answers, echoed back by the subscription
    print(json.dumps({"topic": topic, "payload": text, "qos": msg.qos}), flush=True)
    if topic.startswith("$iothub/twin/GET/"):
        c.publish(f"$iothub/twin/res/200/?$rid={rid(topic)}", '{"desired":{"$version":1}}', qos=1)
    elif topic.startswith("$iothub/twin/PATCH/properties/reported/"):
        c.publish(f"$iothub/twin/res/204/?$rid={rid(topic)}&$version=2", "", qos=1)
    elif text == "ask-c2d":
        c.publish(f"devices/{args.device}/messages/devicebound/%24.to=%2Fdevices%2F{args.device}"
                  "%2Fmessages%2FdeviceBound&k=v", "hello device", qos=1)
    elif text == "ask-method":
        c.publish("$iothub/methods/POST/reboot/?$rid=42", '{"delay":1}', qos=1)


client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", args.port)
client.loop_forever()
