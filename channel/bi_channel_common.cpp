/*
 * Holds what a channel needs besides its sockets: the creating task, kept referenced, and the
 * sink. Each report takes its own sink reference under m_sinkLock and makes the call after the
 * lock is dropped, so a callback may replace the sink through SetSink without a deadlock or a
 * dangling pointer.
 */
#include "channel/detail/bi_channel_common.h"

bool bi_default_packet_length(const unsigned char* data, unsigned len, unsigned& total) {
    if (data == nullptr || len < 2) return false;
    // Bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    total = (static_cast<unsigned>(data[0]) << 8) | data[1];
    return true;
}

namespace vz::detail {

BIChannelCommon::BIChannelCommon(const char* tag)
    : m_pTask(CVZTaskBase::GetCurrentTask()), m_table(tag) {
    if (m_pTask) m_pTask->AddRef();
}

BIChannelCommon::~BIChannelCommon() {
    if (m_pSink) m_pSink->Release();
    if (m_pTask) m_pTask->Release();
}

void BIChannelCommon::SetSink(CBIIChannelSink* sink) {
    // Referenced before the old one is released, so setting the current sink again cannot destroy
    // it.
    if (sink) sink->AddRef();
    CBIIChannelSink* old = nullptr;
    {
        CVZAutolock lock(m_sinkLock);
        old = m_pSink;
        m_pSink = sink;
    }
    if (old) old->Release();
}

CBIIChannelSink* BIChannelCommon::AcquireSink() {
    CVZAutolock lock(m_sinkLock);
    if (m_pSink) m_pSink->AddRef();
    return m_pSink;
}

void BIChannelCommon::ReportTimeouts(const std::vector<unsigned>& cookies, int reason) {
    if (cookies.empty()) return;
    CBIIChannelSink* sink = AcquireSink();
    if (!sink) return;
    // One reference covers the whole batch: a sink replaced midway still gets the remaining
    // cookies.
    for (unsigned c : cookies) sink->OnSendTimeOut(c, reason);
    sink->Release();
}

void BIChannelCommon::ReportConnect(bool ok) {
    if (CBIIChannelSink* sink = AcquireSink()) {
        sink->OnConnect(ok);
        sink->Release();
    }
}

void BIChannelCommon::ReportClose() {
    if (CBIIChannelSink* sink = AcquireSink()) {
        sink->OnClose();
        sink->Release();
    }
}

void BIChannelCommon::ReportRecv(const unsigned char* data, unsigned len) {
    if (CBIIChannelSink* sink = AcquireSink()) {
        sink->OnRecv(data, len);
        sink->Release();
    }
}

}  // namespace vz::detail
