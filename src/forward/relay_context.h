#pragma once
// The relays' I/O contexts: a few process-wide contexts, each run by one thread of its own,
// started on first use. Work on one context never needs a lock or a hand-over to another
// thread; connections are spread over the contexts in turn.
#include <asio/io_context.hpp>

#include <vector>

namespace orvel::forward {

// The next context in turn.
asio::io_context& RelayIoContext();
// Every context (at least two), in a fixed order.
const std::vector<asio::io_context*>& RelayIoContexts();

}  // namespace orvel::forward
