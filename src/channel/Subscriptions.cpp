// The topics a client remembers having subscribed, sent again when the broker has lost the
// session.
#include "MQTTClientWrapper.h"

#include <string>

void CMQTTClientWrapper::rememberSubscription(const std::string& strTopic, int nQos) {
    for (auto& subscription : vecSubscriptions) {
        if (subscription.first == strTopic) {
            subscription.second = nQos;
            return;
        }
    }
    vecSubscriptions.emplace_back(strTopic, nQos);
}

void CMQTTClientWrapper::forgetSubscription(const std::string& strTopic) {
    for (auto it = vecSubscriptions.begin(); it != vecSubscriptions.end(); ++it) {
        if (it->first == strTopic) {
            vecSubscriptions.erase(it);
            return;
        }
    }
}
