// The migration sets under testdata/, embedded into the test binary by vesk_embed_sql, and a way
// to make a source from texts written in a test.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/migrate/embedded.hpp"
#include "internal/common/migrate/source.hpp"

namespace vesk::common::migrate {

std::span<const EmbeddedFile> testMigrations();    // testdata/migrations (PostgreSQL)
std::span<const EmbeddedFile> sqliteMigrations();  // testdata/sqlite

// Files made from (name, text) pairs; the texts live as long as this object.
class InlineFiles {
public:
  explicit InlineFiles(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
    for (const auto& [name, text] : files_) views_.push_back({name, text});
  }
  FileSource Source() const { return FileSource::New(views_).value(); }

private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<EmbeddedFile> views_;
};

}  // namespace vesk::common::migrate
