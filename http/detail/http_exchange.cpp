// One request of the HTTP client and its response.
#include "http/detail/http_exchange.h"

namespace vz::detail {

CHttpExchange::CHttpExchange(const vz::tagHttpRequestInfo& r) : request(r) {}

CHttpExchange::~CHttpExchange() {
    delete reader;
    delete tailReader;
    delete writer;
    delete errorBody;
    // Streams the request still holds were never handed to a reader or writer.
    if (request.pUploadStream) {
        request.pUploadStream->Close();
        delete request.pUploadStream;
    }
    if (request.pStreamWriter) {
        request.pStreamWriter->Close();
        delete request.pStreamWriter;
    }
}

void CHttpExchange::RewindReader() {
    if (reader) {
        reader->Reset();
        if (request.nUploadStartOffset) reader->MoveSendPos(request.nUploadStartOffset);
    }
    if (tailReader) tailReader->Reset();
    sendPhase = kSendIdle;
}

}  // namespace vz::detail
