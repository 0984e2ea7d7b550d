#include "net/detail/tcpsocket.h"

#include <cerrno>

CVZTCPSocket::CVZTCPSocket() : m_fe(this), m_sock(vzsocket_makeinvalid()) {}

CVZTCPSocket::~CVZTCPSocket() = default;

bool CVZTCPSocket::Attach(vzsocket_t s) {
    if (!vzsocket_isvalid(s)) return false;
    m_fe.SetSocket(s);
    m_sock = s;
    return m_fe.Select(VZFE_READ | VZFE_WRITE, false);
}

// Clearing the copy first makes later Send and Recv calls return -1, so they cannot touch a socket
// the caller now owns.
vzsocket_t CVZTCPSocket::Detach() {
    m_sock = vzsocket_makeinvalid();
    return m_fe.Detach();
}

bool CVZTCPSocket::Close() {
    m_sock = vzsocket_makeinvalid();
    return m_fe.Close();
}

int CVZTCPSocket::Send(const void* buf, unsigned len) {
    if (buf == nullptr || len == 0 || !vzsocket_isvalid(m_sock)) return -1;
    m_fe.Select(VZFE_READ | VZFE_WRITE, false);
    const int n = vzsocket_send(m_sock, buf, len);
    if (n < 0) m_fe.NoteIoError(errno);
    return n;
}

int CVZTCPSocket::Recv(void* buf, unsigned len) {
    if (buf == nullptr || len == 0 || !vzsocket_isvalid(m_sock)) return -1;
    const int n = vzsocket_recv(m_sock, buf, len);
    if (n < 0) m_fe.NoteIoError(errno);
    return n;
}

int CVZTCPSocket::GetUnreadDataLen() { return vzsocket_getunreaddatalen(m_sock); }

bool CVZTCPSocket::SetSendBufSize(int bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_setsendbufsize(m_sock, bytes);
}
// Without a socket the check short-circuits: the result is false and the output is left unwritten,
// as in the other getters guarded this way.
bool CVZTCPSocket::GetSendBufSize(int* bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_getsendbufsize(m_sock, bytes);
}
bool CVZTCPSocket::SetRecvBufSize(int bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_setrecvbufsize(m_sock, bytes);
}
bool CVZTCPSocket::GetRecvBufSize(int* bytes) {
    return vzsocket_isvalid(m_sock) && vzsocket_getrecvbufsize(m_sock, bytes);
}
bool CVZTCPSocket::SetNoDelay(bool on) {
    return vzsocket_isvalid(m_sock) && vzsocket_setnodelay(m_sock, on);
}
bool CVZTCPSocket::GetLocalAddr6(vz::strutf8& ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getsockname6(m_sock, ip, port);
}
bool CVZTCPSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getsockname(m_sock, ip, port);
}
bool CVZTCPSocket::GetPeerAddr6(vz::strutf8& ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getpeername6(m_sock, ip, port);
}
bool CVZTCPSocket::GetPeerAddr(uint32_t* ip, uint16_t* port) {
    return vzsocket_isvalid(m_sock) && vzsocket_getpeername(m_sock, ip, port);
}

bool CVZTCPSocket::Select(unsigned events, bool remove) { return m_fe.Select(events, remove); }

// Nothing is read here, so without a sink the data stays in the socket.
void CVZTCPSocket::OnFESocketReadable(CVZFESocket*) {
    if (m_pSink) m_pSink->OnRecv(this);
}

void CVZTCPSocket::OnFESocketWritable(CVZFESocket*) {
    if (m_pSink) m_pSink->OnSend(this);
}

void CVZTCPSocket::OnFESocketClosed(CVZFESocket*) {
    // The copy is invalidated before OnClose, so a Send from inside that callback returns -1
    // instead of using a closed descriptor, whose number the system may already have reused.
    m_sock = vzsocket_makeinvalid();
    if (m_pSink) m_pSink->OnClose(this);
}
