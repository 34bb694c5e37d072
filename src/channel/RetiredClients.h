// The retired MQTT clients and the receiving thread's deliveries: a disconnected client is
// destroyed only once the MQTT library's receiving thread can no longer be using it.
#pragma once

#include <MQTTClient.h>

#include "CallbackLock.h"

// Records, under g_mtxCallbacks, that the calling thread delivers a message of pTarget. The
// receiving thread delivers message after message for the same client, so the map is written
// only when the client changes: an entry is erased only once its thread has ended, so a
// thread's own last write stands as long as the thread does.
void RecordDelivery(const TrampolineTarget* pTarget);

// Destroys the retired clients no thread may still be delivering a message of. Called on the
// application's side only, never inside a callback.
void DestroyFinishedClients();

// Destroys a disconnected client once the receiving thread is done with it: at once, after
// a short wait (the thread ends with the last connected client of the process), or later,
// by the next wrapper that is created or destroyed.
void RetireClient(MQTTClient hClient, TrampolineTarget* pTarget);
