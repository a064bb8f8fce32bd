/*
 * Flattens each module's typed error into one message over a list of causes. Client errors take
 * the plugin layer's conversion, while the other kinds share message_and_cause, which adds a cause
 * only when there is one.
 */
#include "pipeline/run_errors.h"

#include "plugin/plugin_output.h"

namespace tessary::pipeline {

namespace {

Error message_and_cause(std::string message, const std::optional<std::string>& cause) {
  Error error(std::move(message));
  if (cause) error.causes.push_back(*cause);
  return error;
}

}  // namespace

Error from_client(const quor::ClientError& error) { return plugin::client_failure(error); }

Error with_context(std::string outer, const quor::ClientError& error) {
  // Converts first, so that the outer text goes over the client's message and cause.
  return from_client(error).context(std::move(outer));
}

Error from_config(const config::ConfigError& error) { return message_and_cause(error.message, error.cause); }

Error from_discovery(const discovery::DiscoveryError& error) { return message_and_cause(error.message, error.cause); }

Error from_tracker(const gc::TrackerError& error) { return message_and_cause(error.message, error.cause); }

}  // namespace tessary::pipeline
