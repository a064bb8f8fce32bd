// Durable pins: a materialized program's derived relations on disk beside
// its database, with the store version and deletion-state fingerprint they
// belong to, so that a restarted server can skip the first evaluation of an
// unchanged store.
//
// A pin is a list, "derive_pins/{key:016x}.pin", and the data files it
// points into, "derive_pins/{key:016x}-{file:016x}.pdat". A save encodes only
// the chunks of relations whose facts changed since the key's previous save
// into one new data file and points at the earlier files for the others, so
// that a run that changes a few facts writes a few chunks.
//
// List: "QUO2PIN2", payload length (u64), payload, BLAKE3 of the payload.
// Payload: version (u64), fingerprint (32 bytes), relation count (u32), then
// per relation in name order its name (u32 length + bytes), tuple count
// (u64), chunk count (u32) and per chunk its tuple count, data file, offset
// and length in that file (u64 each) and the BLAKE3 of those bytes. A
// chunk's bytes are its tuples (u8 value count, then tagged values: 0 Id 16
// bytes, 1 Str u32 length + bytes, 2 Int 8 bytes, 3 Float 8 bytes).
// Little-endian.
//
// Data files are written whole, synced, and never changed; the list is
// written through a temporary file, synced, then renamed over the old one,
// and a data file goes only once no list points into it. A crash at any
// point thus leaves the old pin or the new one. Files of the single-file
// format before ("QUO2PIN1": the same payload with the tuples inline after
// each relation's count) are still read; a server that knows only that
// format finds another magic here and evaluates instead.
//
// A damaged, truncated or foreign pin is simply not used: load checks every
// length against what the file holds before it allocates, and every range
// against its digest. Callers hold the database's write lock, so one
// database never has two pin operations at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "derive/materialize_spec.h"
#include "derive/program.h"
#include "derive/values.h"
#include "graph/snapshot.h"

namespace quor::derive::pin {

using Fingerprint = std::array<uint8_t, 32>;

struct Pin {
  uint64_t version = 0;
  Fingerprint fingerprint{};
  DerivedRelations relations;
};

// A relation's tuples are kept in chunks of about kChunkBytes: a save after
// a maintenance that changed a few facts of a large relation encodes the
// chunks those facts fall in and takes the others from the previous save.
constexpr uint64_t kChunkBytes = 16u << 10;

// One chunk of a relation in a save: encoded into the save's data, or the
// chunk `from` of the same relation in the previous save.
struct Chunk {
  uint64_t tuples = 0;
  bool taken = false;
  uint64_t from = 0;
  uint64_t offset = 0, length = 0;  // in the save's data, when not taken
};
// The chunks of one relation in a save, in tuple order.
struct RelationChunks {
  std::string name;
  uint64_t tuples = 0;
  std::vector<Chunk> chunks;
};
// Where the bytes of one chunk of a written pin lie.
struct Extent {
  uint64_t tuples = 0;
  uint64_t file = 0;
  uint64_t offset = 0, length = 0;
  std::array<uint8_t, 32> sum{};
};
// A written pin: its relations' chunks and the sizes of the data files
// they lie in.
struct Layout {
  std::filesystem::path db_dir;
  uint64_t save = 0;
  std::map<std::string, std::vector<Extent>> extents;
  std::map<uint64_t, uint64_t> files;
};
// Where a save cut its relations into chunks: each chunk's first tuple and
// tuple count, and whether the relation's list was in tuple order (only
// then can the facts a maintenance changed be placed in chunks).
struct Shape {
  struct Relation {
    bool sorted = false;
    std::vector<Tuple> firsts;
    std::vector<uint64_t> tuples;
  };
  uint64_t save = 0;
  std::map<std::string, Relation> relations;
};

std::filesystem::path pin_dir(const std::filesystem::path& db_dir);
std::filesystem::path pin_path(const std::filesystem::path& db_dir, uint64_t key);
std::filesystem::path data_path(const std::filesystem::path& db_dir, uint64_t key, uint64_t file);

// Writes the whole pin (every relation encoded) and removes the key's
// earlier data files. Returns the error text of the step that failed, or
// nothing.
std::optional<std::string> save(const std::filesystem::path& db_dir, uint64_t key, uint64_t version,
                                const Fingerprint& fingerprint, const DerivedRelations& relations);

// What a save takes from the previous save of its key: that save's id, and
// per relation whose list differs from the one that save had, the facts
// that list lost or gained (all of them, or none to say only that it
// changed). Every other relation must hold the very list that save had,
// fact for fact and in the same order. A save id of 0 takes nothing.
struct Since {
  uint64_t save = 0;
  std::map<std::string, std::vector<Tuple>> changed;
};

// The pins of one database written off the materialize request: a save is
// encoded by the caller (or, in place, by the thread) and queued, and one thread of the writer checksums,
// writes and syncs the files in the order given while the requests go on, so a later
// save or remove of a key never lands before an earlier one. Saves queue up
// to kMaxQueuedBytes of files; past it a save waits for the room. wait()
// returns once everything queued is done: loads, the removal of the
// database's files and the server's shutdown wait first. A failed save
// writes "[engine_v2] derive durable pin save failed ..." to the log, as the
// synchronous save's caller does.
//
// A save may build on the key's previous one (Since): the relations it does
// not name as changed, and the chunks of changed ones that none of their
// changed facts falls in, are taken from the files that save wrote instead
// of encoded. The writer remembers, for up to kKnownKeys keys (more while
// that many have jobs not done), the chunks of the last save it encoded and
// the layout of the last one it wrote; a key with a job not done is never
// forgotten. A save whose base is not the last one queued for its key, or
// whose chunks it no longer has, is encoded whole; one whose base was not
// written (it failed) fails and is logged, and the next save of that key is
// encoded whole.
class BackgroundWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = 256u << 20;
  static constexpr size_t kKnownKeys = 64;
  // A pin whose data files hold more than twice the bytes it points at
  // (plus this) is written whole again, so that a key's files stay within
  // about twice its pin.
  static constexpr uint64_t kDeadSlack = 4u << 20;
  // Nor does a pin spread over more data files than this: each save that
  // changes a few chunks adds a small file, and a load opens them all.
  static constexpr size_t kMostFiles = 64;


  BackgroundWriter() = default;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter();

  // Both saves return the save's id (never 0), for a later save to build on.
  uint64_t save(const std::filesystem::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                const DerivedRelations& relations, Since since = {});
  // A save whose relations the thread encodes as well, reading them in
  // place: the caller keeps them alive and unchanged until wait_encoded()
  // for them (or wait()) has returned. The thread encodes such saves before
  // it writes the files queued ahead of them, and wait_encoded encodes one
  // the thread has not begun itself, so that a wait is never for a write.
  uint64_t save_in_place(const std::filesystem::path& db_dir, uint64_t key, uint64_t version,
                         const Fingerprint& fingerprint, const DerivedRelations& relations, Since since = {});
  void remove(const std::filesystem::path& db_dir, uint64_t key);
  void wait();
  // Returns once no save or remove of `key` is queued or being written, so
  // that a load of that key reads the last one given; the jobs of other
  // keys go on meanwhile (a materialize that finds no remembered result
  // loads its own key's pin without waiting for the previous program's).
  void wait_for(uint64_t key);
  // Returns once no queued save reads `relations` in place any more (no
  // queued save reads any relations in place, when null).
  void wait_encoded(const DerivedRelations* relations = nullptr);

 private:
  // What the writer knows of one key: the last save queued (0 after a
  // remove or a failure) and the layout of the last one written.
  struct Known {
    uint64_t queued = 0;
    std::optional<Layout> written;
    // The chunks of the last save encoded, for the next save's encoding.
    std::shared_ptr<const Shape> shape;
    uint64_t used = 0;  // when it was last queued for, to forget the oldest
    // The key's jobs begun (saves from their encoding on) and not yet
    // done: while any is, the key is not forgotten.
    uint64_t jobs = 0;
  };
  struct Job {
    std::filesystem::path db_dir;
    uint64_t key = 0;
    uint64_t id = 0;      // 0: remove the pin
    uint64_t since = 0;   // the save it builds on, 0 for none
    std::map<std::string, std::vector<Tuple>> changed;
    std::vector<RelationChunks> chunks;
    std::string data;     // the encoded relations, once encoded
    // A save_in_place not encoded yet: what data is to hold.
    const DerivedRelations* source = nullptr;
    uint64_t version = 0;
    Fingerprint fingerprint{};
    bool failed = false;    // a save that could not be encoded: nothing to do
    bool encoding = false;  // an in-place save being encoded (by the thread or a waiter)
  };
  // The job of a new save of key, with its id and what it takes from the
  // one before (nothing when it cannot build on it). Under the lock.
  Job begin_save(const std::filesystem::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                 Since since);
  Known& known(uint64_t key);
  void job_done(uint64_t key);  // one job of key is done; under the lock
  void enqueue(Job job);
  void run();
  // Encodes the in-place saves of the queue that no one encodes yet,
  // oldest first, while the queued files leave room (the front one whatever
  // the room). Called and returns with the lock held, as encode does.
  void encode_queued(std::unique_lock<std::mutex>& lock);
  // Encodes a save's relations into it, building on the chunks of the save
  // it names when the writer still has them; false (logged) when it cannot
  // be encoded. Called without the lock and returns with it held.
  bool encode_job(Job& job, const DerivedRelations& relations, std::unique_lock<std::mutex>& lock);
  // Encodes one queued in-place save, without the lock while it reads the
  // relations.
  void encode(Job& job, std::unique_lock<std::mutex>& lock);
  void write(Job& job);  // writes a save's files, or removes the pin

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  size_t queued_bytes_ = 0;
  bool busy_ = false;  // the thread is doing a job taken off the queue
  uint64_t busy_key_ = 0;  // the key of that job, while busy_
  // The queued saves that read their relations in place, not encoded yet
  // (the one being encoded included).
  size_t unencoded_ = 0;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::string> spare_;  // written files' memory, for the next saves
  std::map<uint64_t, Known> known_;
  uint64_t next_save_ = 0;
  uint64_t uses_ = 0;
};

// The pin of key, or nothing when it is missing or unusable.
std::optional<Pin> load(const std::filesystem::path& db_dir, uint64_t key);

// Deletes the pin; every error (a missing file too) is ignored.
void remove(const std::filesystem::path& db_dir, uint64_t key);

// The BLAKE3 digest of the snapshot's deleted node ids and edge keys, each
// set sorted, so that it does not depend on the order of the deletions.
Fingerprint snapshot_fingerprint(const graph::SnapshotGuard& snapshot);
// The same of a deletion state.
Fingerprint deletion_fingerprint(const storage::TombstoneView& tombstones);

// deletion_fingerprint of the deletion states of one engine in turn, each
// found from the one before: the same deletion state (or one deleting the same
// ids and keys) gives the kept digest, and one that differs in some has its
// sorted lists patched with the difference rather than sorted again.
class FingerprintCache {
 public:
  Fingerprint of(const std::shared_ptr<const storage::TombstoneView>& tombstones);

 private:
  std::shared_ptr<const storage::TombstoneView> view_;
  Fingerprint digest_{};
  std::vector<u128> nodes_;              // view_'s deleted ids, ascending
  std::vector<storage::EdgeKey> edges_;  // view_'s deleted keys, ascending
};

// Whether the program reads, or may read, edges of a type it materializes:
// an edge, incoming or edge_attr literal whose type is one of the specs'
// types, is not a constant, or is missing.
bool reads_materialized_edge_types(const std::vector<DeriveRule>& rules, const std::vector<MaterializeSpec>& edge_specs);

// A file of the single-file format and its decoding (load reads such files
// that an earlier server left), for load and tests.
std::string encode(uint64_t version, const Fingerprint& fingerprint, const DerivedRelations& relations);
std::optional<Pin> decode(std::string_view file);

}  // namespace quor::derive::pin
