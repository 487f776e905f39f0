// Sources of numbered migrations: "<version>_<name>.up.sql" applies version <version>,
// "<version>_<name>.down.sql" takes it back. The embedded files of a package are one source;
// a wrapper can rewrite what another source reads (a templated source, for instance).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/common/errors/error.hpp"
#include "internal/common/migrate/embedded.hpp"

namespace vesk::common::migrate {

// A version, or the migration of a direction, that the source does not hold.
extern const Error ErrNotExist;

// One migration's text and a name for messages (its file name).
struct Script {
  std::string identifier;
  std::string body;
};

class Source {
public:
  virtual ~Source() = default;
  // The lowest version; ErrNotExist when the source is empty.
  virtual Result<uint64_t> First() const = 0;
  // The version after / before `version`; ErrNotExist when there is none or `version` is unknown.
  virtual Result<uint64_t> Next(uint64_t version) const = 0;
  virtual Result<uint64_t> Prev(uint64_t version) const = 0;
  // The up / down migration of `version`; ErrNotExist when the source has no such file.
  virtual Result<Script> ReadUp(uint64_t version) const = 0;
  virtual Result<Script> ReadDown(uint64_t version) const = 0;
};

// The migrations among embedded files.
class FileSource final : public Source {
public:
  // Fails on a ".sql" file whose name is not "<version>_<name>.up.sql" or "..down.sql", on a
  // version beyond the largest bigint, and on two files for one version and direction. Other
  // files are ignored. The files must outlive the source.
  static Result<FileSource> New(std::span<const EmbeddedFile> files);

  Result<uint64_t> First() const override;
  Result<uint64_t> Next(uint64_t version) const override;
  Result<uint64_t> Prev(uint64_t version) const override;
  Result<Script> ReadUp(uint64_t version) const override;
  Result<Script> ReadDown(uint64_t version) const override;

private:
  struct Entry {
    std::optional<EmbeddedFile> up;
    std::optional<EmbeddedFile> down;
  };
  std::map<uint64_t, Entry> migrations_;
};

}  // namespace vesk::common::migrate
