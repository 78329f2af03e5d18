#include "server/request.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>

namespace dravo::server {

Request::Request(Poco::Net::HTTPServerResponseImpl& response, Poco::Net::HTTPServerSession& session,
                 Poco::Net::HTTPServerParams* params, router::SocketLoop* loop)
    : Poco::Net::HTTPServerRequestImpl(response, session, params), loop_(loop) {}

// The socket goes with the connection's own descriptor (the session's socket keeps it alive): the
// session no longer reads or closes it, and the connection is not kept for another request.
Poco::Net::StreamSocket Request::Detach() { return detachSocket(); }

Poco::Net::HTTPSession& Request::Session() { return session(); }

}  // namespace dravo::server
