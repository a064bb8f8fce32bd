// Turning the typed errors of the orchestrator's modules into the one error
// value a command ends with (support::Error: a message over its causes).
#pragma once

#include <string>

#include "config/error.h"
#include "discovery/discover.h"
#include "gc/tracker.h"
#include "quor/client_error.h"
#include "support/error.h"

namespace tessary::pipeline {

using support::Error;
template <class T>
using Result = common::Result<T, Error>;
using Status = common::Result<void, Error>;

// The client error's message, over its wrapped system error when it has one.
Error from_client(const quor::ClientError& error);
// `outer` over the client error and its cause.
Error with_context(std::string outer, const quor::ClientError& error);

Error from_config(const config::ConfigError& error);
Error from_discovery(const discovery::DiscoveryError& error);
Error from_tracker(const gc::TrackerError& error);

}  // namespace tessary::pipeline
