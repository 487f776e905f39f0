// The criterion tree as CTEs, left joins and one condition. Only the table prefix, fixed words,
// MD5 digests and numbers this code formatted reach the text; every text of the client is bound.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/pgsql2/search/search.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::search {

namespace trace = common::trace;
namespace pgdb = common::pgdb;
using imap::search::Criterion;
using imap::search::Kind;

namespace {

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

void addUnique(std::vector<std::string>& to, const std::string& text) {
  if (std::find(to.begin(), to.end(), text) == to.end()) to.push_back(text);
}

// A CTE of the folder's live messages that pass `test`, reached from m by a left join.
Condition cteCondition(const std::string& name, const std::string& body) {
  return Condition{{fmt::format("\"{}\" as ({})", name, body)},
                   {fmt::format("left join \"{0}\" on m.id = \"{0}\".id", name)},
                   fmt::format("(\"{}\".id is not null)", name)};
}

class Renderer {
public:
  Renderer(const Context& ctx, const RenderInput& in, pgdb::Params& values) : ctx_(ctx), in_(in), values_(values) {}

  std::optional<Condition> Of(const Criterion& c) {
    switch (c.kind) {
      case Kind::And:
      case Kind::Or:
      case Kind::Not:
        return merge(c);
      case Kind::NumSet:
      case Kind::Uid:
        return Condition{{}, {}, setCondition(c)};
      case Kind::All:
        return Condition{{}, {}, "(true)"};
      case Kind::Before:
        return Condition{{}, {}, fmt::format("(m.date < {})", c.from)};
      case Kind::Since:
        return Condition{{}, {}, fmt::format("(m.date >= {})", c.from)};
      case Kind::On:
        return Condition{{}, {}, fmt::format("(m.date >= {} and m.date <= {})", c.from, c.to)};
      case Kind::Larger:
        return Condition{{}, {}, fmt::format("(m.size > {})", c.from)};
      case Kind::Smaller:
        return Condition{{}, {}, fmt::format("(m.size < {})", c.from)};
      case Kind::Recent: {
        const int k = bind("recent", [&] {
          std::vector<int64_t> uids(in_.recent.begin(), in_.recent.end());
          return pgdb::Param::Int64Array(uids);
        });
        return Condition{{}, {}, fmt::format("(m.uid = any(coalesce(${}::bigint[], array[]::bigint[])))", k)};
      }
      case Kind::Flag:
      case Kind::Unflag:
        return flag(c);
      case Kind::Header:
        return header(c);
      case Kind::Body:
      case Kind::Text:
        return text(c);
      case Kind::SentBefore:
      case Kind::SentSince:
      case Kind::SentOn:
        return sent(c);
    }
    return std::nullopt;
  }

private:
  // The placeholder of the value known by `key`, bound by `make` on its first use.
  template <typename Make>
  int bind(const std::string& key, Make make) {
    if (auto it = shared_.find(key); it != shared_.end()) return it->second;
    values_.push_back(make());
    const int k = static_cast<int>(values_.size());
    shared_.emplace(key, k);
    return k;
  }

  // The one place that turns a parsed set into its condition on m.num or m.uid; a set that
  // names no message matches nothing.
  std::string setCondition(const Criterion& c) {
    const bool uid = c.kind == Kind::Uid;
    const auto gen = imap::seqset::NewConditionGenerator(ctx_, c.text, c.setMax, uid);
    const std::string cond = gen.PgCondition("m", static_cast<int>(values_.size()) + 1);
    if (cond == imap::seqset::EmptyCondition) return "(false)";
    // The set's numbers go as three bound arrays, whatever its size.
    for (std::string& v : gen.PgArgs()) values_.push_back(pgdb::Param(std::move(v)));
    return cond;
  }

  std::string table(std::string_view name) const { return fmt::format("\"{}_{}\"", in_.prefix, name); }

  Condition flag(const Criterion& c) {
    const std::string lower = common::helpers::unicode::ToLower(c.name);
    const int k = bind("flag\n" + lower, [&] { return pgdb::Param(lower); });
    const std::string name = "with_flag_" + md5Hex(lower);
    Condition out = cteCondition(
        name, fmt::format("select m.id from {0} m join {1} mf on m.id = mf.message_id where m.folder_id in (table "
                          "folder) and m.deleted = false and mf.flags @> array[(select id from {2} where lower(name) "
                          "= lower(${3}))]",
                          table("message"), table("message_flag"), table("flag"), k));
    if (c.kind == Kind::Unflag) out.Condition = fmt::format("(not {})", out.Condition);
    return out;
  }

  // A header name holds no line break (the tokens are cut at white space), so name and text
  // joined by one cannot be read another way: HEADER Subjecta b and SUBJECT ab stay apart.
  Condition header(const Criterion& c) {
    const std::string lower = common::helpers::unicode::ToLower(c.name);
    const std::string key = lower + "\n" + c.text;
    const int kName = bind("hdr-name\n" + key, [&] { return pgdb::Param(lower); });
    const int kText = bind("hdr-text\n" + key, [&] { return pgdb::Param(c.text); });
    return cteCondition("with_hdr_" + md5Hex(key),
                        fmt::format("select msg.id from {0} msg where msg.folder_id in (table folder) and "
                                    "msg.deleted = false and exists(select from {1} h where h.message_id = msg.id "
                                    "and h.section = '{{}}' and lower(h.name) = lower(${2}) and h.ts_field @@ "
                                    "plainto_tsquery('russian', ${3}))",
                                    table("message"), table("message_header"), kName, kText));
  }

  // BODY searches the text parts; TEXT also the message's own header fields. Each message is
  // found once however many of its rows match.
  Condition text(const Criterion& c) {
    const bool body = c.kind == Kind::Body;
    const std::string kind = body ? "body" : "text";
    const int k = bind(kind + "\n" + c.text, [&] { return pgdb::Param(c.text); });
    const std::string parts = fmt::format(
        "exists(select from {} mpt where mpt.message_id = msg.id and mpt.ts_field @@ plainto_tsquery('russian', "
        "${}))",
        table("message_part_tsvector"), k);
    const std::string test =
        body ? parts
             : fmt::format("(exists(select from {} h where h.message_id = msg.id and h.section = '{{}}' and "
                           "h.ts_field @@ plainto_tsquery('russian', ${})) or {})",
                           table("message_header"), k, parts);
    return cteCondition(fmt::format("with_{}_{}", kind, md5Hex(c.text)),
                        fmt::format("select msg.id from {} msg where msg.folder_id in (table folder) and "
                                    "msg.deleted = false and {}",
                                    table("message"), test));
  }

  // The Date fields were read and judged in this process; the matching ids are bound as one list.
  Condition sent(const Criterion& c) {
    const std::string key = fmt::format("sent\n{}\n{}\n{}", static_cast<int>(c.kind), c.from, c.to);
    const int k = bind(key, [&] {
      std::vector<int64_t> ids;
      for (const auto& [id, date] : in_.sentDates) {
        if (!date) continue;
        const int64_t d = *date;
        const bool match = c.kind == Kind::SentBefore  ? d < c.from
                           : c.kind == Kind::SentSince ? d >= c.from
                                                       : c.from <= d && d <= c.to;
        if (match) ids.push_back(id);
      }
      return pgdb::Param::Int64Array(ids);
    });
    return Condition{{}, {}, fmt::format("(m.id = any(${}::bigint[]))", k)};
  }

  // And, Or and Not: children that render nothing are passed over, exact repeats dropped.
  std::optional<Condition> merge(const Criterion& c) {
    Condition out;
    std::vector<std::string> conds;
    for (const Criterion& kid : c.kws) {
      auto got = Of(kid);
      if (!got) continue;
      for (const auto& cte : got->CTEs) addUnique(out.CTEs, cte);
      for (const auto& join : got->LeftJoins) addUnique(out.LeftJoins, join);
      if (!got->Condition.empty() && got->Condition != imap::seqset::EmptyCondition) {
        addUnique(conds, got->Condition);
      }
    }
    if (conds.empty()) return std::nullopt;
    if (conds.size() == 1) {
      out.Condition = conds[0];
    } else {
      out.Condition = fmt::format("({})", fmt::join(conds, c.kind == Kind::Or ? " or " : " and "));
    }
    if (c.kind == Kind::Not) out.Condition = fmt::format("not ({})", out.Condition);
    return out;
  }

  const Context& ctx_;
  const RenderInput& in_;
  pgdb::Params& values_;
  std::map<std::string, int> shared_;
};

}  // namespace

bool NeedsSentDates(const Criterion& c) {
  if (c.kind == Kind::SentBefore || c.kind == Kind::SentSince || c.kind == Kind::SentOn) return true;
  return std::any_of(c.kws.begin(), c.kws.end(), [](const Criterion& kid) { return NeedsSentDates(kid); });
}

Result<std::optional<Condition>> Render(const Context& ctx, const Criterion& root, const RenderInput& in,
                                        pgdb::Params& values) {
  if (auto tables = sql::mboxTables(in.prefix); !tables) return Fail(trace::Trace(tables.error()));
  return Renderer(ctx, in, values).Of(root);
}

std::string Statement(std::string_view prefix, const Condition& c) {
  const std::string ctes = c.CTEs.empty() ? "" : fmt::format(",\n{}", fmt::join(c.CTEs, ",\n"));
  return fmt::format(
      "with\nfolder as (\nselect id from \"{0}_folder\" where name = $1\n){1}\n"
      "select m.num, m.uid from \"{0}_message\" as m\n{2}\nwhere\nm.folder_id in (table folder)\nand\n"
      "m.deleted = false\nand\n{3}\norder by m.num",
      prefix, ctes, fmt::join(c.LeftJoins, "\n"), c.Condition);
}

}  // namespace vesk::plugins::mailstorage::pgsql2::search
