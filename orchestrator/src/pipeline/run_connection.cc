#include "pipeline/run_connection.h"

#include <fmt/format.h>

#include "pipeline/interrupt.h"
#include "pipeline/log_output.h"

namespace tessary::pipeline {

common::Result<RunConnection, quor::ClientError> RunConnection::connect(const std::string& socket_path,
                                                                         quor::ClientOptions options,
                                                                         config::LogSink log) {
  auto client = quor::QuorClient::connect(socket_path, options);
  if (!client.ok()) return common::fail(std::move(client).error());
  return RunConnection(socket_path, std::move(options), std::move(log), std::move(client).value());
}

RunConnection::RunConnection(std::string socket_path, quor::ClientOptions options, config::LogSink log,
                             quor::QuorClient client)
    : socket_path_(std::move(socket_path)),
      options_(std::move(options)),
      log_(std::move(log)),
      client_(std::move(client)) {}

Result<quor::QuorClient*> RunConnection::usable() {
  if (!client_->broken()) return &*client_;
  log(log_, config::LogLevel::kWarn, "Reconnecting to QUOR after a failed exchange", {{"socket", socket_path_}});
  // The spares were opened to the server the main connection lost: one
  // handed out now would fail its first exchange (and a commit made on it
  // would be lost for a non-fatal step), so later steps connect anew.
  spares_.clear();
  auto fresh = connect_as_run(fmt::format("Failed to reconnect to QUOR at {}", socket_path_));
  if (!fresh.ok()) return common::fail(std::move(fresh).error());
  client_.emplace(std::move(fresh).value());
  return &*client_;
}

Result<quor::QuorClient> RunConnection::another() {
  while (!spares_.empty()) {
    quor::QuorClient spare = std::move(spares_.front());
    spares_.erase(spares_.begin());
    if (!spare.broken()) return spare;
  }
  return open_another();
}

Result<quor::QuorClient> RunConnection::open_another() const {
  return connect_as_run(fmt::format("Failed to connect to QUOR at {}", socket_path_));
}

Result<quor::QuorClient> RunConnection::connect_as_run(const std::string& context) const {
  auto fresh = quor::QuorClient::connect(socket_path_, options_);
  if (!fresh.ok()) return common::fail(with_context(context, fresh.error()));
  if (reopen_default_) {
    auto opened = fresh.value().open_database("default", "rw");
    if (!opened.ok()) return common::fail(with_context(context, opened.error()));
  }
  return std::move(fresh).value();
}

void RunConnection::open_spares(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto opened = open_another();
    if (!opened.ok()) return;
    spares_.push_back(std::move(opened).value());
  }
}

void BulkLoadGuard::arm() {
  armed_ = true;
  note_bulk_load_armed(connection_.socket_path());
}

void BulkLoadGuard::disarm() {
  armed_ = false;
  note_bulk_load_ended();
}

BulkLoadGuard::~BulkLoadGuard() {
  if (!armed_) return;
  note_bulk_load_ended();
  auto client = connection_.usable();
  if (!client.ok()) {
    log(log_, config::LogLevel::kWarn,
        fmt::format("Failed to leave QUOR bulk-load mode after the failed run: {}", client.error().display()));
    return;
  }
  auto ended = client.value()->end_bulk_load();
  if (!ended.ok()) {
    log(log_, config::LogLevel::kWarn,
        fmt::format("Failed to leave QUOR bulk-load mode after the failed run: {}", ended.error().message()));
    return;
  }
  log(log_, config::LogLevel::kInfo, "QUOR bulk-load mode ended after the failed run");
}

}  // namespace tessary::pipeline
