/*
 * Defaults Response's special members. A default-constructed Response holds a Hello, the first
 * alternative, not an empty state.
 */
#include "protocol/reply_shapes.h"

namespace quor::protocol {

Response::Response() = default;
Response::Response(const Response& other) = default;
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(const Response& other) = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

}  // namespace quor::protocol
