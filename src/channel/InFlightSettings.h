// How many QoS 1 and QoS 2 messages a client may have awaiting the broker's acknowledgement
// at once: QUORVANE_MAX_INFLIGHT_QOS1 and QUORVANE_MAX_INFLIGHT_QOS2, each read once.
#pragma once

// Brokers take QoS 1 messages as fast as they come and acknowledge each at once (mosquitto,
// aedes and RabbitMQ with their default settings accept this many without loss). The MQTT
// library's own default (10, and a 100 ms sleep whenever it is full) would limit publishing
// to about 100 messages a second.
constexpr int kDefaultMaxInFlightQos1 = 4096;
// A QoS 2 message stays open at the broker from PUBLISH to PUBREL; mosquitto's default
// (max_inflight_messages 20, libmosquitto's own window as well) answers the 21st with a quota
// error and drops the connection, aedes refuses more than 1000.
constexpr int kDefaultMaxInFlightQos2 = 20;
// Settings outside 1 to this are refused: a packet identifier has 16 bits.
constexpr int kMaxInFlightSetting = 65535;

// The value of the setting szName when it is a whole number from 1 to kMaxInFlightSetting;
// nDefault when it is unset or empty, and, with an ERROR line naming it, when it is anything
// else.
int ReadInFlightSetting(const char* szName, int nDefault);

int MaxInFlightQos1Setting();
int MaxInFlightQos2Setting();
// The window given to the MQTT library itself: both together, within the packet identifiers.
// The client's own windows keep it from filling, so the MQTT library never waits itself.
int MqttLibraryInFlightWindow();
