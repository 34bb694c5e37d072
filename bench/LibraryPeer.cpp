// The library's side of the MQTT benchmarks, through its public interface only. Linked into
// bench_mqtt alone: bench_mqtt_raw holds Paho and nothing of the library's.
#include <memory>

#include "MqttPeers.h"
#include "quorvane.h"

namespace qvbench {

namespace {

class LibraryPeer : public Peer {
public:
    explicit LibraryPeer(const Endpoints& serversIn) : servers(serversIn) {}
    ~LibraryPeer() override { Stop(); }

    int Start(PayloadHandler fnHandlerIn) override {
        fnHandler = std::move(fnHandlerIn);
        int rc = Quorvane_init_ex(servers.strPlatformUrl.c_str(), servers.strPlatformUrl.c_str());
        if (rc != 0) return rc;
        bInit = true;
        rc = Quorvane_register(servers.strAppKey.c_str(), servers.strAppSecret.c_str());
        if (rc != 0) return rc;
        ClientCallbacks callbacks{this, nullptr, fnHandler ? &OnMessage : nullptr};
        rc = Quorvane_connect_ex(&callbacks);
        if (rc != 0) return rc;
        bConnected = true;
        if (fnHandler) {
            rc = Quorvane_subscribePublic();
            if (rc != 0) return rc;
            bSubscribed = true;
        }
        return 0;
    }
    int Publish(const std::string& strTopic, const void* pPayload, int nLen, int nQos) override {
        const int rc = Quorvane_publish(strTopic.c_str(), nLen, pPayload, nQos);
        // 20004: Paho's "too many messages in flight"; the window-full code of the library.
        if (rc == QUORVANE_E_MQTT_BASE - kWindowFull || rc == QUORVANE_E_PUBLISH_WINDOW_FULL) return kWindowFull;
        return rc;
    }
    void Stop() override {
        if (bSubscribed) Quorvane_unsubscribePublic();
        if (bConnected) Quorvane_disconnect_ex();
        if (bInit) Quorvane_finish();
        bSubscribed = bConnected = bInit = false;
    }

private:
    static void OnMessage(void* pContext, char*, void* pPayload, int32_t nLen, int32_t) {
        static_cast<LibraryPeer*>(pContext)->fnHandler(pPayload, nLen);
    }
    Endpoints servers;
    PayloadHandler fnHandler;
    bool bInit = false, bConnected = false, bSubscribed = false;
};

}  // namespace

std::unique_ptr<Peer> MakeLibraryPeer(const Endpoints& servers) { return std::make_unique<LibraryPeer>(servers); }

}  // namespace qvbench
