// CVZTCPSocket: a connected TCP stream on a socket holder (behind CVZITCPSocket).
//
// Readable interest stays registered while the socket is attached; writable interest fires
// once per Send (Send re-arms it), so one OnSend follows each send that could not complete at
// once. A peer close or an error is reported once, as OnClose, after the socket is closed.
//
// Thread rule: owner task only (the task that created the object).
#pragma once

#include "net/detail/fesocket.h"
#include "net/socket_interfaces.h"

class CVZTCPSocket : public CVZFESocketSink, public CVZITCPSocket {
public:
    CVZTCPSocket();
    ~CVZTCPSocket() override;

    void SetSink(CVZITCPSocketSink* sink) override { m_pSink = sink; }
    bool Attach(vzsocket_t s) override;
    vzsocket_t Detach() override;
    vzsocket_t GetSocket() override { return m_sock; }
    int Send(const void* buf, unsigned len) override;
    int Recv(void* buf, unsigned len) override;
    int GetUnreadDataLen() override;
    bool SetSendBufSize(int bytes) override;
    bool GetSendBufSize(int* bytes) override;
    bool SetRecvBufSize(int bytes) override;
    bool GetRecvBufSize(int* bytes) override;
    bool SetNoDelay(bool on) override;
    bool GetLocalAddr6(vz::strutf8& ip, uint16_t* port) override;
    bool GetLocalAddr(uint32_t* ip, uint16_t* port) override;
    bool GetPeerAddr6(vz::strutf8& ip, uint16_t* port) override;
    bool GetPeerAddr(uint32_t* ip, uint16_t* port) override;
    bool Select(unsigned events, bool remove) override;
    bool Close() override;

private:
    void OnFESocketReadable(CVZFESocket* holder) override;
    void OnFESocketWritable(CVZFESocket* holder) override;
    void OnFESocketClosed(CVZFESocket* holder) override;

    CVZFESocket m_fe;
    CVZITCPSocketSink* m_pSink = nullptr;
    vzsocket_t m_sock;  // copy of the attached socket for the data operations
};
