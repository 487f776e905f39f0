// The header items that an append stores with a message: one record per header field of every
// entity, under the entity's section path. Built by GetPartsHeaders (imap_tools.hpp), stored row
// by row through "%s_imap_add_headers", read back by FETCH BODY[...HEADER...] and SEARCH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::plugins::mailstorage::pgsql2::imap_tools {

// Part numbers from the message down, as the smallint[] column `section` stores them: the
// message itself is {}, its n-th part (from 1) {n}, that part's m-th part {n, m}. Parts past
// 32767 get no path (GetPartsHeaders stops there).
using SectionPath = std::vector<int16_t>;

// One header field.
struct HeaderItem {
  std::string Name;          // the field name as written ("Message-Id", "cc"), blanks trimmed
  std::string RawValue;      // the value as written, folded lines kept with CRLF, valid UTF-8
  std::string DecodedValue;  // for subject/from/to/cc/bcc the RFC 2047-decoded UTF-8 text ("" when
                             // its character set could not be converted); otherwise RawValue

  friend bool operator==(const HeaderItem&, const HeaderItem&) = default;
};

// The items of one entity, in field order, with its path.
struct PartHeaders {
  SectionPath Path;
  std::vector<HeaderItem> Items;

  friend bool operator==(const PartHeaders&, const PartHeaders&) = default;
};

}  // namespace vesk::plugins::mailstorage::pgsql2::imap_tools
