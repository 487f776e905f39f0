/*
 * Runs Render over two tables of cases, one for output and one for failures. Output is compared
 * byte for byte, and errors by their full text, so template name, line and column are checked
 * along with the reason. Most failing cases share kVars; those about a refused value bring their
 * own map.
 */
#include "internal/common/migrate-template/render.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::migratetemplate {
namespace {

const M kVars = {{"prefix", "ab12cd"}, {"other", "x_9"}};

TEST(RenderTest, RendersVariablesTrimsAndComments) {
  // Has single braces but no "{{", so it must pass through as one piece. The blanks at its end
  // must survive, since no action asks for a trim.
  const std::string plpgsql =
      "CREATE FUNCTION f() RETURNS trigger AS $$\n"
      "BEGIN\n  IF NEW.flags = '{}' OR NEW.x = '{a,\"b}\"}' THEN RETURN NULL; END IF; -- } { }{\n"
      "  RETURN NEW;\nEND $$ LANGUAGE plpgsql;\r\n\t\n";
  // In "trim before", the blanks after "a" are already in the output when "{{-" is met and are
  // taken off again. In "trim after", they are cut from the next piece of text before it is
  // copied. The "comment" case holds a whole "{{ with }}", which must not end the comment early.
  const struct {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"no actions, byte for byte", plpgsql, plpgsql},
      {"empty", "", ""},
      {"single braces and a lone closing pair", "a { b } c }} d {", "a { b } c }} d {"},
      {"every occurrence",
       "create table {{.prefix}}_folder (id int);\ncreate index {{.prefix}}_folder_i on {{.prefix}}_folder (id);",
       "create table ab12cd_folder (id int);\ncreate index ab12cd_folder_i on ab12cd_folder (id);"},
      {"blanks inside the action", "{{ .prefix }}_a {{\t.other\t}}", "ab12cd_a x_9"},
      {"trim before", "a  \n\t {{- .prefix}}", "aab12cd"},
      {"trim after", "{{.prefix -}} \r\n  b", "ab12cdb"},
      {"trim both", "x \n{{- .other -}}\n y", "xx_9y"},
      {"comment", "a{{/* a comment {{ with }} braces\n over lines */}}b", "ab"},
      {"trimmed comment", "a \n{{- /* c */ -}}\n b", "ab"},
      {"minus without blank is no trim marker", "a {{.prefix}}-b", "a ab12cd-b"},
  };
  for (const auto& c : cases) {
    auto got = Render("t.sql", c.in, kVars);
    // Stops the test at the first failing case, as reading *got below needs a value.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(RenderTest, FailsNamingLineAndColumn) {
  // Columns count from 1 at the "{{": two spaces and "create table " take 15 bytes, hence 2:16 in
  // the first case. In "other action" the first action renders well, and the error must point at
  // the second, at column 16.
  const struct {
    const char* what;
    std::string in;
    M vars;
    std::string want;  // the error's text without its trace
  } cases[] = {
      {"unclosed action", "create table x;\n  create table {{.prefix_folder (id int);", kVars,
       "1_a.up.sql:2:16: unclosed action"},
      {"closing pair only on a later line", "a {{.prefix\n}}", kVars, "1_a.up.sql:1:3: unclosed action"},
      {"unclosed comment", "\n\n{{/* never ends }}", kVars, "1_a.up.sql:3:1: unclosed comment"},
      {"comment text after */", "{{/* c */ x}}", kVars, "1_a.up.sql:1:1: comment ends before closing delimiter"},
      {"unknown variable", "select 1;\nselect {{ .prefx }};", kVars, "1_a.up.sql:2:8: unknown variable \"prefx\""},
      {"other action", "ok {{.prefix}} {{if .prefix}}x{{end}}", kVars,
       "1_a.up.sql:1:16: unsupported action \"{{if .prefix}}\": only {{.name}} and comments are allowed"},
      {"pipeline", "{{.prefix | printf \"%s\"}}", kVars,
       "1_a.up.sql:1:1: unsupported action \"{{.prefix | printf \\\"%s\\\"}}\": only {{.name}} and comments are "
       "allowed"},
      {"empty action", "{{}}", kVars,
       "1_a.up.sql:1:1: unsupported action \"{{}}\": only {{.name}} and comments are allowed"},
      {"value with a quote", "t_{{.prefix}}", M{{"prefix", "a\"; drop table x; --"}},
       "1_a.up.sql:1:3: variable \"prefix\" has the value \"a\\\"; drop table x; --\"; values must be ASCII letters, "
       "digits and \"_\""},
      {"value with a hyphen", "{{.prefix}}", M{{"prefix", "a-b"}},
       "1_a.up.sql:1:1: variable \"prefix\" has the value \"a-b\"; values must be ASCII letters, digits and \"_\""},
      {"empty value", "{{.prefix}}", M{{"prefix", ""}},
       "1_a.up.sql:1:1: variable \"prefix\" has the value \"\"; values must be ASCII letters, digits and \"_\""},
  };
  for (const auto& c : cases) {
    auto got = Render("1_a.up.sql", c.in, c.vars);
    ASSERT_FALSE(got) << c.what << " rendered " << *got;
    // Render's error carries a trace, which is taken off so that the bare text can be compared.
    EXPECT_EQ(trace::UnTrace(got.error()).Message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vesk::common::migratetemplate
