// Handlers of the snapshot commands: tagSnapshot, findSnapshot,
// listSnapshots and diffSnapshots.
//
// They work on the sharded engine's manifest store directly. The reading
// handlers are called under the database lock shared and take the manifest
// mutex themselves (when given); tagSnapshot is called under the exclusive
// lock and uses the store without the mutex. Manifest store failures are
// Error replies with the error's message.
#pragma once

#include "handlers/engine_bridge.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

Response handle_tag_snapshot(storage::ManifestStore& manifests, const Request::TagSnapshot& req);
Response handle_find_snapshot(ManifestAccess access, const Request::FindSnapshot& req);
Response handle_list_snapshots(ManifestAccess access, const Request::ListSnapshots& req);
Response handle_diff_snapshots(ManifestAccess access, const Request::DiffSnapshots& req);

// The coded refusal of a snapshot command on a store that is not the sharded
// engine: "{Command} requires v2 engine" / V2_REQUIRED.
Response v2_required_reply(std::string_view command);

}  // namespace quor::handlers
