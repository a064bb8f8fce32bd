// Fuzz harness: a state file's text read as each kind of state file (manifest,
// manifest edit, manifest index, current pointer, database configuration), as
// the store reads them on open. A record that reads must write back to a text that reads again and
// writes back to the same text: what the store writes it can read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_index.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/manifest/state_json.h"

namespace {

using quor::storage::state_json::JsonReader;
using quor::storage::state_json::JsonWriter;

template <class Record>
bool read_one(std::string_view text, Record& out) {
  JsonReader reader(text);
  auto record = Record::deserialize(reader);
  if (!record.ok() || !reader.finish().ok()) return false;
  out = std::move(*record);
  return true;
}

template <class Record>
std::string written(const Record& record) {
  JsonWriter writer;
  record.serialize(writer);
  return writer.take();
}

template <class Record>
void round_trip(std::string_view text) {
  Record first;
  if (!read_one(text, first)) return;
  const std::string once = written(first);
  Record second;
  if (!read_one(once, second)) __builtin_trap();
  if (written(second) != once) __builtin_trap();
}

void config_round_trip(std::string_view text) {
  using quor::storage::DatabaseConfig;
  auto first = DatabaseConfig::parse(text);
  if (!first.ok()) return;
  const std::string once = first->to_json();
  auto second = DatabaseConfig::parse(once);
  if (!second.ok() || second->to_json() != once) __builtin_trap();
}

}  // namespace

int fuzz_state_json(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<quor::storage::Manifest>(text);
  round_trip<quor::storage::ManifestEdit>(text);
  round_trip<quor::storage::ManifestIndex>(text);
  round_trip<quor::storage::CurrentPointer>(text);
  config_round_trip(text);
  return 0;
}
