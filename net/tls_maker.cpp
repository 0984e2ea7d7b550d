// The TLS layer over another socket maker's attempts.
#include "net/detail/tls_maker.h"

namespace vz {

namespace {

// Connection attempts come unchanged from the wrapped maker; only the stream taken from a
// connected one is wrapped in a TLS socket.
class CTlsSocketMaker : public CVZSocketMaker {
public:
    explicit CTlsSocketMaker(SocketMakerPtr inner) : m_pInner(std::move(inner)) {}

    CVZITCPCnnSocket* MakeCnnSocket() override { return m_pInner->MakeCnnSocket(); }
    bool TakesHostNames() const override { return m_pInner->TakesHostNames(); }
    CVZITCPSocket* TakeStream(CVZITCPCnnSocket* connected) override {
        CVZITCPSocket* plain = m_pInner->TakeStream(connected);
        // The TLS socket owns the plain stream from here and is still idle: no handshake runs
        // until StartClient or StartServer.
        return plain ? VZCreateTLSSocket(plain) : nullptr;
    }

private:
    SocketMakerPtr m_pInner;
};

}  // namespace

SocketMakerPtr TlsSocketMaker(SocketMakerPtr inner) {
    return std::make_shared<CTlsSocketMaker>(std::move(inner));
}

}  // namespace vz
