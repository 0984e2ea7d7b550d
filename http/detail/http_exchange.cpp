// One request of the HTTP client and its response.
#include "http/detail/http_exchange.h"

namespace vz::detail {

void DropRequestStreams(const vz::tagHttpRequestInfo& request) {
    if (request.pUploadStream) {
        request.pUploadStream->Close();
        delete request.pUploadStream;
    }
    if (request.pStreamWriter) {
        request.pStreamWriter->Close();
        delete request.pStreamWriter;
    }
}

CHttpExchange::CHttpExchange(const vz::tagHttpRequestInfo& r) : request(r) {}

CHttpExchange::~CHttpExchange() {
    delete reader;
    delete tailReader;
    delete writer;
    delete errorBody;
    DropRequestStreams(request);  // never handed to a reader or writer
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
