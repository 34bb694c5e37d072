#include <MQTTClient.h>
#include <curl/curl.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdint.h>
#include <string>
#include <unordered_map>

#include "quorvane.h"
