#include "FakeBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "LoopbackPorts.h"
#include "TestProcess.h"

namespace quorvane_test {

namespace {

// Seven bits to a byte, lowest group first, with the top bit set while more follow: 321 = 65 + 2 *
// 128 becomes 0xC1 0x02. The do loop gives an empty body its single zero byte.
std::string RemainingLength(size_t nLen) {
    std::string strBytes;
    do {
        unsigned char byDigit = nLen % 128;
        nLen /= 128;
        if (nLen > 0) byDigit |= 0x80;
        strBytes += static_cast<char>(byDigit);
    } while (nLen > 0);
    return strBytes;
}

std::string Packet(unsigned char byHeader, const std::string& strBody) {
    return std::string(1, static_cast<char>(byHeader)) + RemainingLength(strBody.size()) + strBody;
}

// High byte first, as MQTT orders its lengths and packet identifiers: 7 becomes 0x00 0x07.
std::string TwoBytes(int n) {
    return std::string{static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

}  // namespace

FakeBroker::FakeBroker(bool bAnswerConnectIn) : bAnswerConnect(bAnswerConnectIn) {
    nListen = ListenOnLoopback(4, &nPort);
    if (nListen < 0) throw std::runtime_error("fake broker: cannot listen");
    thread = std::thread([this] { Run(); });
}

FakeBroker::~FakeBroker() {
    bStop = true;
    // The thread uses both sockets, so it must end before they are closed.
    thread.join();
    if (nClient >= 0) ::close(nClient);
    ::close(nListen);
}

void FakeBroker::Send(const std::string& strBytes) {
    // Held for the whole packet, so that a publish from a test thread and an answer from the
    // broker's thread cannot mix their bytes. With no client connected the packet is dropped
    // silently.
    std::lock_guard<std::mutex> lock(mtxSend);
    if (nClient < 0) return;
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = ::send(nClient, strBytes.data() + nDone, strBytes.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return;
        nDone += static_cast<size_t>(n);
    }
}

void FakeBroker::DropClient() {
    std::lock_guard<std::mutex> lock(mtxSend);
    // shutdown leaves the descriptor open, and it wakes the poll in Run, where recv then reports
    // the end.
    if (nClient >= 0) ::shutdown(nClient, SHUT_RDWR);  // the broker's thread then closes it
}

void FakeBroker::AnswerConnects(bool bAnswer) {
    bAnswerConnects = bAnswer;
    if (!bAnswer || !bConnectPending.exchange(false)) return;
    bConnected = true;
    Send(Packet(0x20, std::string("\0\0", 2)));
}

void FakeBroker::SendPublish(const std::string& strTopic, const std::string& strPayload, int nQos, int nPacketId) {
    std::string strBody = TwoBytes(static_cast<int>(strTopic.size())) + strTopic;
    // A QoS 0 publish carries no identifier; the client would take these two bytes for payload.
    if (nQos > 0) strBody += TwoBytes(nPacketId);
    strBody += strPayload;
    // The QoS sits in bits 1 and 2 of the header: QoS 1 gives 0x30 | 0x02 = 0x32.
    Send(Packet(static_cast<unsigned char>(0x30 | (nQos << 1)), strBody));
}

// Acknowledgements are kept for the broker's lifetime, so one that came before this call counts as
// well, also when an identifier is used again.
bool FakeBroker::WaitForPubAck(int nPacketId, int nTimeoutMs) const {
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mtxAcks);
            return std::find(vecPubAcks.begin(), vecPubAcks.end(), nPacketId) != vecPubAcks.end();
        },
        std::chrono::milliseconds(nTimeoutMs));
}

void FakeBroker::HandlePacket(unsigned char byHeader, const std::string& strBody) {
    switch (byHeader >> 4) {
    case 1: {  // CONNECT: accepted, no session present
        // Marked pending before it is counted: a test that saw the count can answer it.
        const bool bHold = bAnswerConnect && !bAnswerConnects;
        if (bHold) bConnectPending = true;
        nConnects.fetch_add(1);
        if (!bAnswerConnect || bHold) break;
        bConnected = true;
        Send(Packet(0x20, std::string("\0\0", 2)));
        break;
    }
    case 3: {  // PUBLISH: counted; acknowledged with PUBACK only when told to, whatever its QoS
        nPublishes.fetch_add(1);
        const int nQos = (byHeader >> 1) & 3;
        if (nQos == 2) nQos2Publishes.fetch_add(1);
        if ((byHeader & 0x08) != 0) nDuplicates.fetch_add(1);
        if (nQos == 0 || !bPubAckPublishes || strBody.size() < 2) break;
        const size_t nTopicLen =
            (static_cast<unsigned char>(strBody[0]) << 8) | static_cast<unsigned char>(strBody[1]);
        if (strBody.size() < 2 + nTopicLen + 2) break;
        Send(Packet(0x40, strBody.substr(2 + nTopicLen, 2)));
        break;
    }
    case 4: {  // PUBACK from the client
        if (strBody.size() < 2) break;
        std::lock_guard<std::mutex> lock(mtxAcks);
        vecPubAcks.push_back((static_cast<unsigned char>(strBody[0]) << 8) | static_cast<unsigned char>(strBody[1]));
        break;
    }
    case 8: {  // SUBSCRIBE: packet id, then (length, filter, QoS) entries
        if (strBody.size() < 2) break;
        nSubscribes.fetch_add(1);
        if (!bAnswerSubscriptions) break;
        std::string strAck = strBody.substr(0, 2);
        size_t nPos = 2;
        while (nPos + 2 <= strBody.size()) {
            const size_t nLen = (static_cast<unsigned char>(strBody[nPos]) << 8) | static_cast<unsigned char>(strBody[nPos + 1]);
            if (nPos + 2 + nLen + 1 > strBody.size()) break;
            strAck += bRefuseSubscriptions ? static_cast<char>(0x80) : strBody[nPos + 2 + nLen];
            nPos += 2 + nLen + 1;
        }
        Send(Packet(0x90, strAck));
        break;
    }
    case 10:  // UNSUBSCRIBE
        nUnsubscribes.fetch_add(1);
        if (strBody.size() >= 2 && bAnswerSubscriptions) Send(Packet(0xB0, strBody.substr(0, 2)));
        break;
    case 12:  // PINGREQ
        Send(Packet(0xD0, ""));
        break;
    default:
        break;
    }
}

void FakeBroker::Run() {
    std::string strInput;
    while (!bStop) {
        pollfd fds[2] = {{nListen, POLLIN, 0}, {nClient, POLLIN, 0}};
        // A broker that stopped reading leaves the client's bytes in the socket.
        const int nFds = nClient >= 0 && !bStopReading ? 2 : 1;
        if (::poll(fds, nFds, 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int nNew = ::accept(nListen, nullptr, nullptr);
            if (nNew >= 0) {
                std::lock_guard<std::mutex> lock(mtxSend);
                if (nClient >= 0) ::close(nClient);  // one client at a time: the newest
                nClient = nNew;
                bConnectPending = false;
                strInput.clear();
            }
            continue;
        }
        if (nFds < 2 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(nClient, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mtxSend);
            ::close(nClient);
            nClient = -1;
            bConnected = false;
            continue;
        }
        strInput.append(buffer, static_cast<size_t>(n));
        // Every whole packet in the input.
        for (;;) {
            size_t nPos = 1;
            size_t nLen = 0;
            int nShift = 0;
            bool bLengthDone = false;
            while (nPos < strInput.size() && nPos <= 4) {
                const unsigned char byDigit = static_cast<unsigned char>(strInput[nPos++]);
                nLen |= static_cast<size_t>(byDigit & 0x7F) << nShift;
                nShift += 7;
                if ((byDigit & 0x80) == 0) {
                    bLengthDone = true;
                    break;
                }
            }
            if (!bLengthDone || strInput.size() < nPos + nLen) break;
            HandlePacket(static_cast<unsigned char>(strInput[0]), strInput.substr(nPos, nLen));
            strInput.erase(0, nPos + nLen);
        }
    }
}

}  // namespace quorvane_test
