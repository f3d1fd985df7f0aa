#pragma once
// The relays' I/O contexts: a few process-wide contexts, each run by one thread of its own,
// started on first use. Work on one context never needs a lock or a hand-over to another
// thread; connections are spread over the contexts in turn.
#include <asio/io_context.hpp>

namespace orvel::forward {

// The next context in turn.
asio::io_context& RelayIoContext();

}  // namespace orvel::forward
