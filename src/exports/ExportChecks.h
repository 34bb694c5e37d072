// Checks the message channel's exports share: the calls refused inside a callback.
#pragma once

// True (after the ERROR line under the export's name) when the calling thread is inside the
// message callback, or inside the connection-lost callback and the export is not one that
// may reconnect from there.
bool RefusedInCallback(const char* szExport, bool bAllowedWhenConnectionLost);
