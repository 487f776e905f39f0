// The templated source on its own, and under the runner against the test server.
#include "internal/common/migrate-template/template.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/migrate/postgres.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::migratetemplate {
namespace {

using migrate::EmbeddedFile;
using migrate::ErrNotExist;
using migrate::FileSource;

// Files made from (name, text) pairs, as one shared source.
std::shared_ptr<const FileSource> filesOf(std::vector<std::pair<std::string, std::string>> files) {
  // The texts must outlive the source: keep them beside it.
  struct Owned {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<EmbeddedFile> views;
    FileSource source;
  };
  auto owned = std::make_shared<Owned>();
  owned->files = std::move(files);
  // The views refer to the strings in files, so files must stay unchanged from here on.
  for (const auto& [name, text] : owned->files) owned->views.push_back({name, text});
  owned->source = FileSource::New(owned->views).value();
  // The aliasing constructor: the pointer leads to the source but shares ownership of the whole
  // Owned, so the texts live as long as the last copy of it.
  return std::shared_ptr<const FileSource>(owned, &owned->source);
}

// Names are double-quoted, as a prefix may start with a digit.
const std::vector<std::pair<std::string, std::string>> kMailboxFiles = {
    {"1_folder.up.sql", "CREATE TABLE \"{{.prefix}}_folder\" (id serial PRIMARY KEY, name text NOT NULL);"},
    {"1_folder.down.sql", "DROP TABLE \"{{.prefix}}_folder\";"},
    {"2_message.up.sql",
     "{{/* messages of a folder */}}\n"
     "CREATE TABLE \"{{.prefix}}_message\" (id serial PRIMARY KEY,\n"
     "  folder_id int NOT NULL REFERENCES \"{{ .prefix }}_folder\" (id));"},
    {"2_message.down.sql", "DROP TABLE \"{{.prefix}}_message\";"},
    {"3_count.up.sql",
     "CREATE FUNCTION \"{{.prefix}}_count\"() RETURNS bigint AS $$\n"
     "  SELECT count(1) FROM \"{{.prefix}}_message\" WHERE '{}'::int[] = '{}';\n"
     "$$ LANGUAGE sql;"},
    {"3_count.down.sql", "DROP FUNCTION \"{{.prefix}}_count\"();"},
};

// The file set has gaps on purpose: there is no version 2, version 1 has no down file, and the up
// file of version 3 cannot be rendered.
TEST(TemplateSourceTest, NavigationAndErrorsPassThrough) {
  const auto inner = filesOf({{"1_a.up.sql", "create table {{.prefix}}_a ();"},
                              {"3_c.up.sql", "{{.prefix"},
                              {"3_c.down.sql", "drop table {{.prefix}}_a;"}});
  // "unused" appears in no file, and an extra variable is no error.
  const Source src = Wrap(inner, WithVars({{"prefix", "first"}, {"unused", "u"}}), WithVars({{"prefix", "second"}}));
  // Moving between versions renders nothing, so version 3 is found despite its broken text.
  EXPECT_EQ(src.First().value(), 1u);
  EXPECT_EQ(src.Next(1).value(), 3u);
  EXPECT_EQ(src.Prev(3).value(), 1u);
  // The inner errors, record for record: ErrNotExist stays what the runner looks for.
  for (const auto& err : {src.Next(3).error(), src.Prev(1).error(), src.Next(2).error(), src.ReadUp(2).error(),
                          src.ReadDown(1).error()}) {
    EXPECT_TRUE(Is(err, ErrNotExist)) << err.Message();
  }
  // An equal number of trace lines shows that the wrapper adds no record of its own to an inner
  // error.
  EXPECT_EQ(trace::AsTraced(src.ReadDown(1).error())->Lines().size(),
            trace::AsTraced(inner->ReadDown(1).error())->Lines().size());

  auto up = src.ReadUp(1);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->identifier, "1_a.up.sql");
  EXPECT_EQ(up->body, "create table second_a ();");  // the later WithVars wins
  EXPECT_EQ(src.ReadDown(3).value().body, "drop table second_a;");
  auto bad = src.ReadUp(3);
  ASSERT_FALSE(bad);
  // A script that exists but cannot be rendered must not pass for a missing one.
  EXPECT_FALSE(Is(bad.error(), ErrNotExist));
  EXPECT_EQ(trace::UnTrace(bad.error()).Message(), "3_c.up.sql:1:1: unclosed action");
  // Rendering replaces the body of the script that was read, so the inner source must still give
  // the raw text.
  EXPECT_EQ(inner->ReadUp(1).value().body, "create table {{.prefix}}_a ();");  // the inner source is untouched
}

// Gives each prefix its own version table, so that several sets of tables can be migrated
// independently in one database.
class TemplatePostgresTest : public testsupport::pgtest::PoolTest {
protected:
  static migrate::Options optionsFor(std::string_view prefix) {
    migrate::Options opts;
    opts.table = fmt::format("{}_schema_migrations", prefix);
    return opts;
  }

  // Gives each row as "version/dirty", such as "3/false". The table name is formatted into the
  // query because an identifier cannot be a bound parameter, and quoted because it may start with
  // a digit.
  std::vector<std::string> versionRows(std::string_view prefix) {
    auto rows = pool->Query(ctx, fmt::format("SELECT version, dirty FROM \"{}_schema_migrations\"", prefix));
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and an empty list returned below.
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto row : *rows) {
      out.push_back(fmt::format("{}/{}", row.Get<int64_t>("version").value(), row.Get<bool>("dirty").value()));
    }
    return out;
  }

  // The tables and functions whose names start with `prefix` and "_", sorted.
  std::vector<std::string> objects(std::string_view prefix) {
    // starts_with takes the "_" in a prefix such as "sh_fol" literally, where LIKE would treat it
    // as a wildcard. Indexes and the sequences behind serial columns are not listed.
    auto rows = pool->Query(ctx,
                            "SELECT name FROM (SELECT tablename AS name FROM pg_tables WHERE schemaname = 'public' "
                            "UNION ALL SELECT proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace) o "
                            "WHERE starts_with(name, $1 || '_') ORDER BY name",
                            {std::string(prefix)});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.Get<std::string>("name").value());
    }
    return out;
  }
};

TEST_F(TemplatePostgresTest, TwoPrefixesInOneDatabase) {
  const auto files = filesOf(kMailboxFiles);
  // The first prefix starts with a digit and so works only in quoted names. Its 40 characters plus
  // the 18 of "_schema_migrations" make 58, within PostgreSQL's usual limit of 63 bytes for a
  // name.
  const std::vector<std::string> prefixes = {"0123456789abcdef0123456789abcdef01234567", "sh_fol"};
  for (const auto& prefix : prefixes) {
    auto r = migrate::UpPostgres(ctx, *pool, Wrap(files, WithVars({{"prefix", prefix}})), optionsFor(prefix));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->applied, 3);
  }
  // Checked after both runs, so damage done by the second run to the first prefix's objects would
  // show.
  for (const auto& prefix : prefixes) {
    EXPECT_EQ(objects(prefix),
              (std::vector<std::string>{prefix + "_count", prefix + "_folder", prefix + "_message",
                                        prefix + "_schema_migrations"}));
    EXPECT_EQ(versionRows(prefix), std::vector<std::string>{"3/false"});
  }
  // Calling the function shows that its "$$" quotes and '{}' literals came through rendering
  // intact. The array comparison in it is true, so the result 0 comes from the empty message
  // table.
  auto counted = pool->Query(ctx, "SELECT sh_fol_count() AS n");
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(counted->One()->Get<int64_t>("n").value(), 0);

  // Going down must drop the message table before the folder table it references, which the
  // descending order of versions ensures.
  auto down = migrate::DownPostgres(ctx, *pool, Wrap(files, WithVars({{"prefix", "sh_fol"}})), optionsFor("sh_fol"));
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->applied, 3);
  // The version table itself stays after a full way down, but without a row.
  EXPECT_EQ(objects("sh_fol"), std::vector<std::string>{"sh_fol_schema_migrations"});
  EXPECT_TRUE(versionRows("sh_fol").empty());
  // The other prefix keeps its two tables, its function and its version table.
  EXPECT_EQ(objects(prefixes[0]).size(), 4u);
  EXPECT_EQ(versionRows(prefixes[0]), std::vector<std::string>{"3/false"});
}

TEST_F(TemplatePostgresTest, RenderErrorsStopTheRunAndLeaveTheVersionClean) {
  auto broken = kMailboxFiles;
  // Entry 2 is "2_message.up.sql". Its first statement is valid and the second has an unclosed
  // action; 17 bytes stand before that "{{", hence 2:18 below.
  broken[2].second = "CREATE TABLE \"{{.prefix}}_message\" (id int);\nCREATE INDEX ON \"{{.prefix_message\" (id);";
  const auto opts = optionsFor("abc");
  auto r = migrate::UpPostgres(ctx, *pool, Wrap(filesOf(broken), WithVars({{"prefix", "abc"}})), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(trace::UnTrace(r.error()).Message(), "2_message.up.sql:2:18: unclosed action");
  // Version 1 stays applied, and the failure in version 2 leaves no dirty mark, so a later run
  // needs no repair.
  EXPECT_EQ(versionRows("abc"), std::vector<std::string>{"1/false"});
  // No abc_message here: the whole file is rendered before any of it runs, so even its valid first
  // statement had no effect.
  EXPECT_EQ(objects("abc"), (std::vector<std::string>{"abc_folder", "abc_schema_migrations"}));

  // The recorded version's own files do not render: that error, not "no migration found", and
  // still no dirty version.
  auto unknownVar = migrate::UpPostgres(ctx, *pool, Wrap(filesOf(kMailboxFiles), WithVars({{"prefx", "abc"}})), opts);
  ASSERT_FALSE(unknownVar);
  // The misspelt "prefx" leaves "prefix" unset. The error names file 1, although that version is
  // already applied, because the run reads the recorded version's script too.
  EXPECT_EQ(trace::UnTrace(unknownVar.error()).Message(), "1_folder.up.sql:1:15: unknown variable \"prefix\"");
  EXPECT_EQ(versionRows("abc"), std::vector<std::string>{"1/false"});

  auto fixed = migrate::UpPostgres(ctx, *pool, Wrap(filesOf(kMailboxFiles), WithVars({{"prefix", "abc"}})), opts);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  // The run resumes after version 1, so just versions 2 and 3 are applied.
  EXPECT_EQ(fixed->applied, 2);
  EXPECT_EQ(versionRows("abc"), std::vector<std::string>{"3/false"});
}

}  // namespace
}  // namespace vesk::common::migratetemplate
