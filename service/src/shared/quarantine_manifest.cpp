#include "shared/quarantine_manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>
#include <unordered_map>
#include <utility>

#include "qm/base/text.hpp"
#include "qm/json.hpp"
#include "qm/sys/files.hpp"
#include "qm/sys/sha256.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The members of a list entry, in the order they are read (the array form too) and written. The reader, both
// writers and the size hint take the keys from this one list and each member from one switch without a default
// (visit_entry), so a member added here without its case does not compile.
enum class EntryMember : std::uint8_t {
  OriginalPath,
  QuarantinePath,
  Hash,
  QuarantinedAt,
  Mode,
  OriginalPathBytes,
  ActionId,  // the last member
};
constexpr json::MemberKeys<EntryMember, EntryMember::ActionId> kEntryKeys({"original_path", "quarantine_path", "hash",
                                                                           "quarantined_at", "mode",
                                                                           "original_path_bytes", "action_id"});
// An entry in manifest.json is an element of the list, one level deep; in the journal it is on one line.
constexpr json::Layout kEntryListLayout = json::indented_at(1);
constexpr auto kEntryListKeys = kEntryKeys.texts(kEntryListLayout);
constexpr auto kEntryLineKeys = kEntryKeys.texts({});

// The members of a journal record: an entry added, or a stored file's entry taken out by an action.
enum class JournalMember : std::uint8_t { Add, Remove, ActionId };
constexpr json::MemberKeys<JournalMember, JournalMember::ActionId> kJournalKeys({"add", "remove", "action_id"});
constexpr auto kJournalLineKeys = kJournalKeys.texts({});

// The count of QuarantineEntry's members: fails to compile when the struct gains or loses one, so the list above
// follows it.
[[maybe_unused]] auto entry_member_count(const QuarantineEntry& entry) {
  [[maybe_unused]] const auto& [original_path, quarantine_path, hash, quarantined_at, mode, original_path_bytes,
                                action_id] = entry;
  return std::integral_constant<std::size_t, 7>{};
}
static_assert(decltype(entry_member_count(std::declval<const QuarantineEntry&>()))::value == kEntryKeys.kCount);

// How a member is there: always; or absent as null (the hash); or, for the members added later, left out when
// absent (a record without them, also in the array form, reads as before).
enum class Presence : std::uint8_t { Required, NullWhenAbsent, OnlyWhenKnown };

template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Hands `visit` the pointer to `member` in QuarantineEntry and how that member is there.
template <class Visit>
void visit_entry(EntryMember member, const Visit& visit) {
  using E = QuarantineEntry;
  switch (member) {
    case EntryMember::OriginalPath:
      return visit(&E::original_path, Presence::Required);
    case EntryMember::QuarantinePath:
      return visit(&E::quarantine_path, Presence::Required);
    case EntryMember::Hash:
      return visit(&E::hash, Presence::NullWhenAbsent);
    case EntryMember::QuarantinedAt:
      return visit(&E::quarantined_at, Presence::Required);
    case EntryMember::Mode:
      return visit(&E::mode, Presence::OnlyWhenKnown);
    case EntryMember::OriginalPathBytes:
      return visit(&E::original_path_bytes, Presence::OnlyWhenKnown);
    case EntryMember::ActionId:
      return visit(&E::action_id, Presence::OnlyWhenKnown);
  }
}

const json::Reader<QuarantineEntry>& entry_reader() {
  static const json::Reader<QuarantineEntry> reader = [] {
    json::Record<QuarantineEntry> record("QuarantineEntry");
    for (const EntryMember member : kEntryKeys.written()) {
      visit_entry(member, [&](auto field, Presence presence) {
        using F = std::remove_cvref_t<decltype(std::declval<const QuarantineEntry&>().*field)>;
        std::string key(kEntryKeys[member]);
        if constexpr (kIsOptional<F>) {
          if (presence == Presence::OnlyWhenKnown) {
            record.with_default(std::move(key), field, F{},
                                json::optional_of(json::reader_for<typename F::value_type>()));
          } else {
            record.optional(std::move(key), field);
          }
        } else {
          record.required(std::move(key), field);
        }
      });
    }
    return record.reader();
  }();
  return reader;
}

const json::Reader<QuarantineJournalRecord>& journal_reader() {
  static const json::Reader<QuarantineJournalRecord> reader = [] {
    json::Record<QuarantineJournalRecord> record("QuarantineJournalRecord");
    for (const JournalMember member : kJournalKeys.written()) {
      std::string key(kJournalKeys[member]);
      switch (member) {
        case JournalMember::Add:
          record.optional(std::move(key), &QuarantineJournalRecord::add, entry_reader());
          break;
        case JournalMember::Remove:
          record.optional(std::move(key), &QuarantineJournalRecord::remove);
          break;
        case JournalMember::ActionId:
          record.optional(std::move(key), &QuarantineJournalRecord::action_id);
          break;
      }
    }
    return record.reader();
  }();
  return reader;
}

// The bytes of lower-case hex text, as hex_lower writes them; nothing for any other text.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c); };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Whether anything is at `path` (not following a link at its end), at any depth.
bool stored_file_present(const std::string& path) { return exists_no_follow(path); }

// One entry: pretty (in the list) or on one line (in the journal).
void append_entry(std::string& out, const QuarantineEntry& entry, bool pretty = true) {
  if (pretty) out += "  ";
  json::ObjectText object(out, pretty ? kEntryListLayout : json::Layout{});
  for (const EntryMember member : kEntryKeys.written()) {
    const json::KeyText& key = pretty ? kEntryListKeys[member] : kEntryLineKeys[member];
    visit_entry(member, [&](auto field, Presence presence) {
      const auto& value = entry.*field;
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
        if (value) {
          object.value(key, *value);
        } else if (presence == Presence::NullWhenAbsent) {
          object.key(key) += "null";
        }
      } else {
        object.value(key, value);
      }
    });
  }
  object.close();
}

// The bytes of a member's text: none for a number or an absent value.
std::size_t text_size(const std::string& text) { return text.size(); }
std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }
std::size_t text_size(const std::optional<std::uint32_t>&) { return 0; }

// About the size of an entry's pretty text: its keys and texts, with room for the punctuation and a number.
std::size_t entry_size_hint(const QuarantineEntry& entry) {
  std::size_t size = 16;
  for (const EntryMember member : kEntryKeys.written()) {
    visit_entry(member, [&](auto field, Presence presence) {
      const auto& value = entry.*field;
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
        if (!value && presence == Presence::OnlyWhenKnown) return;
      }
      size += kEntryKeys[member].size() + text_size(value) + 20;
    });
  }
  return size;
}

// Opens `dir` as a folder for the *at calls.
Result<UniqueFd> open_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_last_os();
  return fd;
}

}  // namespace

Result<std::vector<QuarantineEntry>> read_manifest_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_json(text, json::vector_of(entry_reader()));
}

fs::path original_path_of(const QuarantineEntry& entry) {
  if (entry.original_path_bytes) {
    if (auto bytes = bytes_of_hex(*entry.original_path_bytes)) return fs::path(*bytes);
  }
  return fs::path(entry.original_path);
}

void set_original_path(QuarantineEntry& entry, const fs::path& path) {
  entry.original_path = path_text(path);
  if (entry.original_path != path.native()) {
    entry.original_path_bytes = hex_lower(path.native());
  } else {
    entry.original_path_bytes.reset();
  }
}

std::string journal_line(const QuarantineJournalRecord& record) {
  std::string out;
  if (record.add) out.reserve(entry_size_hint(*record.add) + 16);
  // An addition holds only its entry; a removal its stored path and its action id (null when none).
  const bool removal = !record.add;
  json::ObjectText object(out);
  for (const JournalMember member : kJournalKeys.written()) {
    const json::KeyText& key = kJournalLineKeys[member];
    switch (member) {
      case JournalMember::Add:
        if (record.add) append_entry(object.key(key), *record.add, false);
        break;
      case JournalMember::Remove:
        if (removal) json::append_json_string(object.key(key), record.remove.value_or(""));
        break;
      case JournalMember::ActionId:
        if (removal) object.value(key, record.action_id);
        break;
    }
  }
  object.close();
  out += '\n';
  return out;
}

Result<ManifestState> read_manifest_state(const fs::path& quarantine_dir) {
  ManifestState state;
  const fs::path list_path = quarantine_dir / kQuarantineManifestName;
  if (struct stat st{}; ::stat(list_path.c_str(), &st) == 0) {
    QM_TRY_ASSIGN(std::string text, read_file(list_path, UINT64_MAX));
    state.list_bytes = text.size();
    QM_TRY_ASSIGN(state.entries, read_manifest_text(text));
  }
  // A stored file is one entry's: a later entry of the list naming a stored file already listed is left out, as a
  // journal addition of one is, so a removal (which names only the stored file) takes out the entry it was
  // written for, and the list in memory is the one a fresh read gives.
  std::unordered_map<std::string, std::size_t> position;
  std::vector<bool> removed(state.entries.size(), false);
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (!position.emplace(state.entries[i].quarantine_path, i).second) removed[i] = true;
  }
  const fs::path journal_path = quarantine_dir / kQuarantineJournalName;
  std::string journal;
  if (struct stat jst{}; ::lstat(journal_path.c_str(), &jst) == 0) {
    QM_TRY_ASSIGN(journal, read_file(journal_path, UINT64_MAX));
  }
  // Replays the whole records; a removal marks its entry and the list is compacted once at the end.
  std::size_t start = 0;
  while (start < journal.size()) {
    const std::size_t end = journal.find('\n', start);
    if (end == std::string::npos) break;  // a record a crash cut short
    const std::string_view line(journal.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    QM_TRY_ASSIGN(QuarantineJournalRecord record, read_json(line, journal_reader()));
    if (record.add) {
      auto [it, fresh] = position.emplace(record.add->quarantine_path, state.entries.size());
      if (!fresh && !removed[it->second]) continue;
      it->second = state.entries.size();
      state.entries.push_back(std::move(*record.add));
      removed.push_back(false);
    } else if (record.remove) {
      auto it = position.find(*record.remove);
      const bool listed = it != position.end() && !removed[it->second];
      if (listed && stored_file_present(*record.remove)) continue;  // the move back never happened
      if (listed) removed[it->second] = true;
      if (record.action_id) state.restored_by.push_back(std::move(record));
    }
  }
  state.journal_bytes = start;
  std::vector<QuarantineEntry> kept;
  kept.reserve(state.entries.size());
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(state.entries[i]));
  }
  state.entries = std::move(kept);
  return state;
}

Result<std::uint64_t> append_journal_record(const fs::path& quarantine_dir, std::uint64_t valid_bytes,
                                            const QuarantineJournalRecord& record) {
  const std::string line = journal_line(record);
  QM_TRY_ASSIGN(UniqueFd dir, open_folder(quarantine_dir));
  UniqueFd fd(::openat(dir.get(), kQuarantineJournalName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_last_os();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > valid_bytes && ::ftruncate(fd.get(), static_cast<off_t>(valid_bytes)) != 0) return fail_last_os();
  const std::uint64_t at = std::min(size, valid_bytes);
  if (::lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) return fail_last_os();
  QM_TRY(write_all(fd.get(), line));
  if (::fdatasync(fd.get()) != 0) return fail_last_os();
  // A journal made by this append is named durably too.
  if (size == 0) (void)::fsync(dir.get());
  QM_TRY(fd.close());
  return at + line.size();
}

Result<std::uint64_t> write_manifest_list(const fs::path& quarantine_dir,
                                          const std::vector<const QuarantineEntry*>& entries) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.add_context = false;
  std::uint64_t written = 0;
  QM_TRY(write_file_atomic_with(
      quarantine_dir / kQuarantineManifestName,
      [&](int fd) -> Status {
        if (entries.empty()) {
          written = 2;
          return write_all(fd, "[]");
        }
        // Written in pieces, so a long list is never held whole as text.
        std::string chunk = "[\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i > 0) chunk += ",\n";
          append_entry(chunk, *entries[i]);
          if (chunk.size() >= 1024 * 1024) {
            QM_TRY(write_all(fd, chunk));
            written += chunk.size();
            chunk.clear();
          }
        }
        chunk += "\n]";
        written += chunk.size();
        return write_all(fd, chunk);
      },
      options));
  return written;
}

std::string manifest_text(const std::vector<QuarantineEntry>& entries) {
  if (entries.empty()) return "[]";
  std::size_t size = 4;
  for (const QuarantineEntry& e : entries) size += entry_size_hint(e);
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    append_entry(out, entries[i]);
  }
  out += "\n]";
  return out;
}

Status save_manifest(const fs::path& quarantine_dir, const std::vector<QuarantineEntry>& entries) {
  std::vector<const QuarantineEntry*> list;
  list.reserve(entries.size());
  for (const QuarantineEntry& e : entries) list.push_back(&e);
  QM_TRY(write_manifest_list(quarantine_dir, list));
  // The list now holds what the journal recorded.
  if (::unlink((quarantine_dir / kQuarantineJournalName).c_str()) != 0 && errno != ENOENT) return fail_last_os();
  return {};
}

}  // namespace qm
