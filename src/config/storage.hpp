// The atomic JSON store: every record kept between runs is one JSON document in
// one file of the per-user data folder, read and written only through here.
//
// Contract of the four functions:
// - ensure_data_dir(app): the data folder (created with mode 0700 when missing,
//   parents included), or "Failed to get app data dir: {}" /
//   "Failed to create app data dir: {}".
// - read_json<T>(path): the record of the file; the record's default when the
//   file is missing (its metadata cannot be read) or does not read as T (bad
//   JSON, empty text, trailing text, wrong type, missing key, duplicate key,
//   byte-order mark). "Failed to read file: {}" when the file exists but cannot
//   be read: a folder at the path, no read permission, bytes that are not UTF-8,
//   and at once, without waiting on it, a FIFO, a socket or a device ("Failed
//   to read file: {path} is not a regular file").
//   A read never changes the file.
// - write_json<T>(path, value): pretty-printed document (two spaces, no final
//   newline) written to ".{name}.tmp.{pid}" beside the target, created with mode
//   0600, synced to disk, then renamed over the target. Saves of one path never
//   overlap (a lock per path inside). When the existing target does not read as
//   T, it is first kept aside as "{name}.corrupt-{yyyymmddTHHMMSSZ}" (mode 0600)
//   with a WARN record, so a save never silently discards an unreadable file.
//   Before writing, it removes this store's left-over temporary files of
//   processes that no longer run (remove_stale_temp_files), and it refuses a
//   target that is a FIFO, a socket or a device: "Failed to save file: {} is
//   not a regular file".
//   Errors: "Failed to create parent dir: {}", "Failed to serialize: {}",
//   "write_json: target has no file name: {}", "Failed to write tmp file {}: {}",
//   the texts of set_permissions_0600, "Failed to keep unreadable file {}: {}",
//   "Failed to atomically rename into place: {}". On every error the target
//   keeps its previous content.
// - set_permissions_0600(path): "Failed to get metadata: {}" or
//   "Failed to set permissions: {}".
//
// Log records go to the target "zentor_lib::config::storage" and carry paths,
// sizes, type names and parser positions, never file content.
// Every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::config {

// Specialise beside each root record:
//   static constexpr std::string_view type_name = "zentor_lib::server::ServerStore";
//   static T default_value();
//   static T read(const json::Ordered& doc);   // throws json::ReadError with the message
//   static json::Ordered write(const T& value); // (or json::Json for a generic document)
// and, optionally, a reader of the file's text that builds no document:
//   static std::optional<T> read_text(std::string_view text);
// which gives the record `read` would give the parsed text, or none to leave
// the text to the document reader (which then gives the record or the error).
template <typename T>
struct StoreRecord;

// A generic document: written with the members of every object in ascending key
// order; any valid JSON reads as it.
template <>
struct StoreRecord<json::Json> {
  static constexpr std::string_view type_name = "nlohmann::json";
  static json::Json default_value() { return json::Json(); }
  static json::Json read(const json::Ordered& doc) { return json::Json::parse(doc.dump()); }
  static const json::Json& write(const json::Json& value) { return value; }
};

// A text handed over in pieces, for one too large to hold whole: the producer
// calls `put` with each piece in order and stops once `put` answers false. It
// answers false when a piece was refused or the text could not be made (then
// nothing is saved).
using TextPut = std::function<bool(std::string_view)>;
using TextPieces = std::function<bool(const TextPut& put)>;

// The identity of a file's content as the system reports it: device, inode,
// size and modification time to the nanosecond. Two reads of a file with the
// same signature are taken to see the same content; an outside edit changes at
// least one of them (a rename over the file a new inode, an edit in place the
// modification time).
struct FileSignature {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  static FileSignature of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const FileSignature& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};
// The signature of the file at the path now (links followed); none when it
// cannot be read.
std::optional<FileSignature> file_signature(const std::filesystem::path& path);

std::expected<std::filesystem::path, std::string> ensure_data_dir(const host::Host& app);
std::expected<void, std::string> set_permissions_0600(const std::filesystem::path& path);

// Removes the temporary files ".{store}.tmp.{pid}" in the folder whose process
// no longer runs: a save killed between writing and renaming leaves one behind,
// holding a full copy of the store (credentials included). With an empty store
// name every store's are removed (start-up). Files of running processes, of
// this process, and folders are left alone; each removal is logged. Returns how
// many were removed; a folder that cannot be listed removes none.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::string_view store = {});

// A path as the records and error texts show it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(const std::filesystem::path& path);

namespace detail {

// The type-independent halves of read_json and write_json.
struct Loaded {
  bool missing = false;  // metadata could not be read: use the default
  std::string text;
  FileSignature signature;  // of the file the text was read from
};
std::expected<Loaded, std::string> load_text(const std::filesystem::path& path);
// Creates the target's parent folder: "Failed to create parent dir: {}".
std::expected<void, std::string> create_parent(const std::filesystem::path& path);
void log_read_ok(const std::filesystem::path& path, size_t bytes, std::string_view type_name);
void log_corrupt(const std::filesystem::path& path, size_t bytes, std::string_view type_name, std::string_view message);
// Serialised text in hand: temporary file, keep-aside of an unreadable target
// (judged by reads_as), rename, log. On success `written`, when given, receives
// the signature of the file now at the path (none if it could not be taken).
// `read_from` is the signature of a file at the path that the caller read and
// found to read as its record: a target that still has it (or that still holds
// what this process last saved there) is not read again for the keep-aside
// judgement; any other target is.
std::expected<void, std::string> save_text(const std::filesystem::path& path, const TextPieces& text,
                                           std::string_view type_name,
                                           const std::function<bool(std::string_view)>& reads_as,
                                           std::optional<FileSignature>* written = nullptr,
                                           const std::optional<FileSignature>& read_from = std::nullopt);
std::expected<void, std::string> save_text(const std::filesystem::path& path, const std::string& text,
                                           std::string_view type_name,
                                           const std::function<bool(std::string_view)>& reads_as,
                                           std::optional<FileSignature>* written = nullptr,
                                           const std::optional<FileSignature>& read_from = std::nullopt);

template <typename T>
std::expected<T, std::string> parse_as(std::string_view text) {
  if constexpr (requires { StoreRecord<T>::read_text(text); }) {
    if (auto quick = StoreRecord<T>::read_text(text)) return std::move(*quick);
  }
  return json::read_record<T>(text, [](const json::Ordered& doc) { return StoreRecord<T>::read(doc); });
}

// Whether an existing target still reads as T (else a save keeps it aside).
template <typename T>
bool reads_as(std::string_view existing) {
  return parse_as<T>(existing).has_value();
}

}  // namespace detail

// read_json's record together with the signature of the file it was parsed
// from; the signature is present only when the file existed and read as T, so
// a caller keeping the record can tell later whether the file still holds it.
template <typename T>
struct SignedRecord {
  T value;
  std::optional<FileSignature> signature;
};

template <typename T>
std::expected<SignedRecord<T>, std::string> read_json_signed(const std::filesystem::path& path) {
  using R = StoreRecord<T>;
  auto loaded = detail::load_text(path);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->missing) return SignedRecord<T>{R::default_value(), std::nullopt};
  auto parsed = detail::parse_as<T>(loaded->text);
  if (!parsed) {
    detail::log_corrupt(path, loaded->text.size(), R::type_name, parsed.error());
    return SignedRecord<T>{R::default_value(), std::nullopt};
  }
  detail::log_read_ok(path, loaded->text.size(), R::type_name);
  return SignedRecord<T>{std::move(*parsed), loaded->signature};
}

template <typename T>
std::expected<T, std::string> read_json(const std::filesystem::path& path) {
  auto read = read_json_signed<T>(path);
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

template <typename T>
std::expected<void, std::string> write_json(const std::filesystem::path& path, const T& value) {
  using R = StoreRecord<T>;
  if (auto parent = detail::create_parent(path); !parent) return parent;
  std::string text;
  try {
    text = json::pretty(R::write(value));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize: ") + e.what());
  }
  return detail::save_text(path, text, R::type_name, detail::reads_as<T>);
}

// write_json for a record whose store serialised it itself (the same
// pretty-printed text write_json would make): every step after serialising.
// `written`, when given, receives the signature of the saved file.
// `read_from`, when given, is the signature of the file the record was read
// from (read_json_signed's): while the target still has it, the target is
// known to read as T and is not parsed again before it is replaced; a target
// changed since, by anyone, is judged as always.
template <typename T>
std::expected<void, std::string> write_json_text(const std::filesystem::path& path, const std::string& text,
                                                 std::optional<FileSignature>* written = nullptr,
                                                 const std::optional<FileSignature>& read_from = std::nullopt) {
  if (auto parent = detail::create_parent(path); !parent) return parent;
  return detail::save_text(path, text, StoreRecord<T>::type_name, detail::reads_as<T>, written, read_from);
}
template <typename T>
std::expected<void, std::string> write_json_text(const std::filesystem::path& path, const TextPieces& text,
                                                 std::optional<FileSignature>* written = nullptr,
                                                 const std::optional<FileSignature>& read_from = std::nullopt) {
  if (auto parent = detail::create_parent(path); !parent) return parent;
  return detail::save_text(path, text, StoreRecord<T>::type_name, detail::reads_as<T>, written, read_from);
}

// Saves a generic document (members of every object in ascending key order).
// The existing target is judged as `AsRecord` for the keep-aside (say
// server::ServerStore when rewriting "servers.json"); by default any valid JSON
// counts as readable.
template <typename AsRecord = json::Json>
std::expected<void, std::string> write_json_document(const std::filesystem::path& path, const json::Json& document) {
  using R = StoreRecord<json::Json>;
  if (auto parent = detail::create_parent(path); !parent) return parent;
  std::string text;
  try {
    text = json::pretty(R::write(document));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize: ") + e.what());
  }
  return detail::save_text(path, text, R::type_name, detail::reads_as<AsRecord>);
}

}  // namespace zentor::config
