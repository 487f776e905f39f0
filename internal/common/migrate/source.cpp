/*
 * Turns a list of embedded files into an ordered set of migrations, each with an optional up and
 * down script. New checks every name and rejects the whole list on the first bad one, so the
 * lookups can rely on valid, unique versions. First, Next and Prev walk the versions, ReadUp and
 * ReadDown copy out the scripts, and whatever is absent is reported as ErrNotExist.
 */
#include "internal/common/migrate/source.hpp"

#include <charconv>
#include <limits>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::migrate {

const Error ErrNotExist = NewError("file does not exist");

namespace {

Result<Script> read(const std::optional<EmbeddedFile>& file) {
  if (!file) return Fail(trace::Trace(ErrNotExist));
  return Script{std::string(file->name), std::string(file->content)};
}

}  // namespace

Result<FileSource> FileSource::New(std::span<const EmbeddedFile> files) {
  FileSource src;
  for (const auto& f : files) {
    if (!f.name.ends_with(".sql")) continue;
    const bool up = f.name.ends_with(".up.sql");
    const bool down = f.name.ends_with(".down.sql");
    const size_t underscore = f.name.find('_');
    uint64_t version = 0;
    // With no underscore the range is empty and parsing fails. With "1x_init.up.sql" it covers
    // "1x", parsing stops at the x, and `parsed.ptr != end` rejects the name.
    const char* end = f.name.data() + (underscore == std::string_view::npos ? 0 : underscore);
    const auto parsed = std::from_chars(f.name.data(), end, version);
    if ((!up && !down) || underscore == std::string_view::npos || underscore == 0 || parsed.ec != std::errc() ||
        parsed.ptr != end) {
      return Fail(trace::Errorf("migration file name {} is not of the form <version>_<name>.up.sql or .down.sql",
                                format::Quote(f.name)));
    }
    // 9223372036854775808 still fits uint64_t, but is one more than the signed bigint version
    // column can hold.
    if (version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(trace::Errorf("migration file {}: version too large", format::Quote(f.name)));
    }
    // Slots go by number, not text: "1_a.up.sql" and "01_b.up.sql" both want the up slot of
    // version 1, and the second is refused.
    auto& slot = up ? src.migrations_[version].up : src.migrations_[version].down;
    if (slot) {
      return Fail(trace::Errorf("migration files {} and {} have one version and direction", format::Quote(slot->name),
                                format::Quote(f.name)));
    }
    slot = f;
  }
  return src;
}

Result<uint64_t> FileSource::First() const {
  if (migrations_.empty()) return Fail(trace::Trace(ErrNotExist));
  return migrations_.begin()->first;
}

Result<uint64_t> FileSource::Next(uint64_t version) const {
  auto it = migrations_.find(version);
  // The version itself must exist; an unknown one fails instead of giving its nearest neighbour. A
  // version with only a down file still counts.
  if (it == migrations_.end() || ++it == migrations_.end()) return Fail(trace::Trace(ErrNotExist));
  return it->first;
}

Result<uint64_t> FileSource::Prev(uint64_t version) const {
  auto it = migrations_.find(version);
  if (it == migrations_.end() || it == migrations_.begin()) return Fail(trace::Trace(ErrNotExist));
  return (--it)->first;
}

Result<Script> FileSource::ReadUp(uint64_t version) const {
  auto it = migrations_.find(version);
  if (it == migrations_.end()) return Fail(trace::Trace(ErrNotExist));
  return read(it->second.up);
}

Result<Script> FileSource::ReadDown(uint64_t version) const {
  auto it = migrations_.find(version);
  if (it == migrations_.end()) return Fail(trace::Trace(ErrNotExist));
  return read(it->second.down);
}

}  // namespace vesk::common::migrate
